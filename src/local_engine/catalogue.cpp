#include "local_engine/catalogue.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// The known keys of the two objects a catalogue has: the catalogue and each of its entries.
bool is_manifest_key(const std::string& key) { return key == "version" || key == "models"; }
bool is_entry_key(const std::string& key) {
    return key == "id" || key == "name" || key == "desc" || key == "size" || key == "minRamGb" || key == "url" ||
           key == "sha256";
}

// Follows the parse to catch a known key given twice in one object, which the JSON reader
// would otherwise settle silently by keeping the last value.
class DuplicateKeyWatch {
public:
    bool seen_twice = false;

    bool operator()(int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                frames_.push_back({kind_of_new(true), {}, {}});
                break;
            case Json::parse_event_t::array_start:
                frames_.push_back({kind_of_new(false), {}, {}});
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case Json::parse_event_t::key: {
                if (frames_.empty() || !parsed.is_string()) break;
                Frame& f = frames_.back();
                f.last_key = parsed.get<std::string>();
                const bool known = (f.kind == Kind::manifest && is_manifest_key(f.last_key)) ||
                                   (f.kind == Kind::entry && is_entry_key(f.last_key));
                if (known && !f.seen.insert(f.last_key).second) seen_twice = true;
                break;
            }
            case Json::parse_event_t::value: break;
        }
        return true;
    }

private:
    enum class Kind { manifest, models, entry, other };
    struct Frame {
        Kind kind;
        std::set<std::string> seen;
        std::string last_key;
    };

    Kind kind_of_new(bool object) const {
        if (frames_.empty()) return object ? Kind::manifest : Kind::other;
        const Frame& parent = frames_.back();
        if (!object && parent.kind == Kind::manifest && parent.last_key == "models") return Kind::models;
        if (object && parent.kind == Kind::models) return Kind::entry;
        return Kind::other;
    }

    std::vector<Frame> frames_;
};

// A plain JSON integer from 0 to 2^64-1 (4.0, 1e9 and -1 are not).
std::optional<uint64_t> plain_unsigned(const Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<uint64_t>();
}

bool read_text(const Json& object, const char* key, bool required, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_number(const Json& object, const char* key, bool required, uint64_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return !required;
    const auto n = plain_unsigned(*it);
    if (!n) return false;
    out = *n;
    return true;
}

bool usable_id(const std::string& id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    return true;
}

bool usable_digest(const std::string& digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!is_ascii_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::vector<LocalModel> parse_local_manifest(std::string_view text) {
    DuplicateKeyWatch watch;
    Json manifest;
    try {
        manifest = Json::parse(text.begin(), text.end(), std::ref(watch), true, false);
    } catch (const std::exception&) {
        return {};
    }
    if (watch.seen_twice || !manifest.is_object()) return {};
    uint64_t version = 0;
    if (!read_number(manifest, "version", false, version)) return {};
    std::vector<LocalModel> read;
    if (const auto models = manifest.find("models"); models != manifest.end()) {
        if (!models->is_array()) return {};
        for (const Json& e : *models) {
            if (!e.is_object()) return {};
            LocalModel m;
            if (!read_text(e, "id", true, m.id) || !read_text(e, "name", true, m.name) ||
                !read_text(e, "desc", false, m.desc) || !read_number(e, "size", true, m.size) ||
                !read_number(e, "minRamGb", false, m.min_ram_gb) || !read_text(e, "url", true, m.url) ||
                !read_text(e, "sha256", true, m.sha256))
                return {};
            read.push_back(std::move(m));
        }
    }
    if (version != 1) return {};
    std::vector<LocalModel> kept;
    for (auto& m : read) {
        if (!usable_id(m.id) || m.url.size() < 8 || !m.url.starts_with("https://") || !usable_digest(m.sha256) ||
            m.size == 0)
            continue;
        kept.push_back(std::move(m));
    }
    return kept;
}

bool digest_is_known(std::string_view sha256) { return !sha256.empty() && sha256 != kUnknownDigest; }

std::string_view builtin_catalogue_text() {
    // The published digests of these two files are not recorded in this build, so the entries
    // carry kUnknownDigest and cannot be downloaded until a catalogue with digests is fetched.
    static const std::string text = [] {
        const auto model = [](const char* id, const char* name, const char* desc, uint64_t size, uint64_t ram,
                              const char* path) {
            Json m = Json::object();
            m["id"] = id;
            m["name"] = name;
            m["desc"] = desc;
            m["size"] = size;
            m["minRamGb"] = ram;
            m["url"] = std::string(kModelHostingBase) + path;
            m["sha256"] = std::string(kUnknownDigest);
            return m;
        };
        Json manifest = Json::object();
        manifest["version"] = 1;
        manifest["models"] = Json::array({
            model("bonsai-8b", "Bonsai 8B (1-bit)", "PrismML Bonsai 8B — about 1.1 GB, quick on any modern CPU.",
                  1158654496, 4, "/prism-ml/Bonsai-8B-gguf/resolve/main/Bonsai-8B-Q1_0.gguf"),
            model("bonsai-27b", "Bonsai 27B (1-bit)",
                  "PrismML Bonsai 27B — about 3.8 GB, the strongest local quality; slower on CPU.", 3803452480, 8,
                  "/prism-ml/Bonsai-27B-gguf/resolve/main/Bonsai-27B-Q1_0.gguf"),
        });
        return dump_json(manifest);
    }();
    return text;
}

}  // namespace velmora
