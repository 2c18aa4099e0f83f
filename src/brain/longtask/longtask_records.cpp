#include "brain/longtask/longtask_records.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "shell/store/store.hpp"

namespace velmora {
namespace {

constexpr std::string_view kLocal = "local";

// Reads the members of one stored object. The first field of the wrong kind is remembered and
// every later read is skipped, so a caller checks once at the end.
class Reader {
public:
    Reader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

    void text(const char* key, std::string& out) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_string()) return wrong(key, "a text");
        out = v->get<std::string>();
    }

    void optional_text(const char* key, std::optional<std::string>& out) {
        const Json* v = find(key);
        if (!v) return;
        if (v->is_null()) {
            out.reset();
            return;
        }
        if (!v->is_string()) return wrong(key, "a text or null");
        out = v->get<std::string>();
    }

    void texts(const char* key, std::vector<std::string>& out) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_array()) return wrong(key, "a list of texts");
        out.clear();
        for (const Json& e : *v) {
            if (!e.is_string()) return wrong(key, "a list of texts");
            out.push_back(e.get<std::string>());
        }
    }

    template <class T>
    void whole(const char* key, T& out) {
        const Json* v = find(key);
        if (!v) return;
        if (v->is_number_unsigned()) {
            const uint64_t n = v->get<uint64_t>();
            if (n > std::numeric_limits<T>::max()) return wrong(key, "a whole number in range");
            out = static_cast<T>(n);
            return;
        }
        if (v->is_number_integer()) {
            const int64_t n = v->get<int64_t>();
            if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max())
                return wrong(key, "a whole number in range");
            out = static_cast<T>(n);
            return;
        }
        wrong(key, "a whole number");
    }

    void number(const char* key, double& out) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_number()) return wrong(key, "a number");
        out = v->get<double>();
    }

    // Reads a nested object with `fn(Reader&, T&)`.
    template <class T, class F>
    void object(const char* key, T& out, F&& fn) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_object()) return wrong(key, "an object");
        Reader inner(*v, path(key));
        fn(inner, out);
        take(inner);
    }

    template <class T, class F>
    void objects(const char* key, std::vector<T>& out, F&& fn) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_array()) return wrong(key, "a list");
        out.clear();
        for (size_t i = 0; i < v->size(); ++i) {
            const Json& e = (*v)[i];
            const std::string at = fmt::format("{}[{}]", path(key), i);
            if (!e.is_object()) {
                error_ = at + " is not an object";
                return;
            }
            Reader inner(e, at);
            T item;
            fn(inner, item);
            take(inner);
            if (error_) return;
            out.push_back(std::move(item));
        }
    }

    const Json* find(const char* key) const { return error_ ? nullptr : json_member(object_, key); }
    std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }
    void wrong(const char* key, const char* kind) { error_ = fmt::format("{} is not {}", path(key), kind); }
    void fail_with(std::string text) {
        if (!error_) error_ = std::move(text);
    }
    const std::optional<std::string>& error() const { return error_; }

private:
    void take(const Reader& inner) {
        if (inner.error_ && !error_) error_ = inner.error_;
    }

    const Json& object_;
    std::string where_;
    std::optional<std::string> error_;
};

void read_subtask(Reader& r, Subtask& s) {
    r.text("id", s.id);
    r.text("title", s.title);
    r.text("instructions", s.instructions);
    r.texts("acceptance", s.acceptance);
}

void read_verified(Reader& r, VerifiedItem& v) {
    r.whole("round", v.round);
    r.text("subtaskId", v.subtask_id);
    r.text("summary", v.summary);
    r.text("evidence", v.evidence);
}

void read_audit(Reader& r, AuditVerdict& a) {
    const Json* v = r.find("verdict");
    const std::string_view verdict = v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : "";
    if (verdict == "pass") {
        a.verdict = Verdict::pass;
    } else if (verdict == "fail") {
        a.verdict = Verdict::fail;
    } else {
        r.fail_with(r.path("verdict") + " is not \"pass\" or \"fail\"");
        return;
    }
    r.text("report", a.report);
    r.objects("verified", a.verified, read_verified);
    r.texts("remaining", a.remaining);
}

void read_round(Reader& r, RoundRecord& round) {
    r.whole("round", round.round);
    r.object("subtask", round.subtask, read_subtask);
    r.whole("attempt", round.attempt);
    r.text("executorSummary", round.executor_summary);
    if (const Json* audit = r.find("audit"); audit && !audit->is_null()) {
        AuditVerdict a;
        r.object("audit", a, read_audit);
        round.audit = std::move(a);
    }
    r.number("spentEuro", round.spent_euro);
    r.whole("startedMs", round.started_ms);
    r.whole("endedMs", round.ended_ms);
}

void read_failed(Reader& r, FailedSubtask& f) {
    r.object("subtask", f.subtask, read_subtask);
    r.text("report", f.report);
    r.whole("round", f.round);
}

Json texts_json(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

Json subtask_json(const Subtask& s) {
    Json o = Json::object();
    o["id"] = s.id;
    o["title"] = s.title;
    o["instructions"] = s.instructions;
    o["acceptance"] = texts_json(s.acceptance);
    return o;
}

Json verified_json(const std::vector<VerifiedItem>& list) {
    Json out = Json::array();
    for (const auto& v : list) {
        Json o = Json::object();
        o["round"] = v.round;
        o["subtaskId"] = v.subtask_id;
        o["summary"] = v.summary;
        o["evidence"] = v.evidence;
        out.push_back(std::move(o));
    }
    return out;
}

Json audit_json(const std::optional<AuditVerdict>& audit) {
    if (!audit) return nullptr;
    Json o = Json::object();
    o["verdict"] = audit->verdict == Verdict::pass ? "pass" : "fail";
    o["report"] = audit->report;
    o["verified"] = verified_json(audit->verified);
    o["remaining"] = texts_json(audit->remaining);
    return o;
}

// A sum of costs that overflowed, or came out not a number, would be written as null, which
// makes the whole state unreadable: the task would vanish at the next load. The largest double
// keeps it readable and still over any budget.
double stored_euro(double euro) { return std::isfinite(euro) ? euro : std::numeric_limits<double>::max(); }

std::string state_key(std::string_view conversation) {
    return std::string(kLongTaskKeyPrefix) + std::string(conversation);
}

void announce_changes(const StorageAnnounce& announce, const Json& changes) {
    if (announce && changes.is_object() && !changes.empty()) announce(std::string(kLocal), changes);
}

}  // namespace

std::string_view long_task_status_str(LongTaskStatus status) {
    switch (status) {
        case LongTaskStatus::running: return "running";
        case LongTaskStatus::paused: return "paused";
        case LongTaskStatus::done: return "done";
        case LongTaskStatus::failed: return "failed";
        case LongTaskStatus::cancelled: return "cancelled";
    }
    return "running";
}

std::optional<LongTaskStatus> parse_long_task_status(std::string_view text) {
    for (auto s : {LongTaskStatus::running, LongTaskStatus::paused, LongTaskStatus::done, LongTaskStatus::failed,
                   LongTaskStatus::cancelled})
        if (long_task_status_str(s) == text) return s;
    return std::nullopt;
}

Json long_task_to_json(const LongTaskState& s) {
    Json o = Json::object();
    o["version"] = s.version;
    o["goal"] = s.goal;
    o["constraints"] = texts_json(s.constraints);
    o["verified"] = verified_json(s.verified);
    o["remaining"] = texts_json(s.remaining);
    Json rounds = Json::array();
    for (const auto& r : s.rounds) {
        Json ro = Json::object();
        ro["round"] = r.round;
        ro["subtask"] = subtask_json(r.subtask);
        ro["attempt"] = r.attempt;
        ro["executorSummary"] = r.executor_summary;
        ro["audit"] = audit_json(r.audit);
        ro["spentEuro"] = stored_euro(r.spent_euro);
        ro["startedMs"] = r.started_ms;
        ro["endedMs"] = r.ended_ms;
        rounds.push_back(std::move(ro));
    }
    o["rounds"] = std::move(rounds);
    Json attempts = Json::object();
    for (const auto& [id, n] : s.attempts) attempts[id] = n;
    o["attempts"] = std::move(attempts);
    Json failed = Json::array();
    for (const auto& f : s.failed_subtasks) {
        Json fo = Json::object();
        fo["subtask"] = subtask_json(f.subtask);
        fo["report"] = f.report;
        fo["round"] = f.round;
        failed.push_back(std::move(fo));
    }
    o["failedSubtasks"] = std::move(failed);
    o["spentEuro"] = stored_euro(s.spent_euro);
    o["status"] = long_task_status_str(s.status);
    o["pauseReason"] = s.pause_reason ? Json(*s.pause_reason) : Json();
    o["createdMs"] = s.created_ms;
    o["updatedMs"] = s.updated_ms;
    return o;
}

Result<LongTaskState> long_task_from_json(const Json& value) {
    if (!value.is_object()) return fail("The stored long task is not an object.");
    LongTaskState s;
    Reader r(value, "");
    r.whole("version", s.version);
    r.text("goal", s.goal);
    r.texts("constraints", s.constraints);
    r.objects("verified", s.verified, read_verified);
    r.texts("remaining", s.remaining);
    r.objects("rounds", s.rounds, read_round);
    if (const Json* attempts = r.find("attempts")) {
        if (!attempts->is_object()) {
            r.wrong("attempts", "an object");
        } else {
            Reader counts(*attempts, "attempts");
            for (auto it = attempts->begin(); it != attempts->end() && !counts.error(); ++it) {
                uint32_t n = 0;
                counts.whole(it.key().c_str(), n);
                s.attempts[it.key()] = n;
            }
            if (counts.error()) r.fail_with(*counts.error());
        }
    }
    r.objects("failedSubtasks", s.failed_subtasks, read_failed);
    r.number("spentEuro", s.spent_euro);
    if (const Json* status = r.find("status")) {
        const auto parsed = status->is_string() ? parse_long_task_status(status->get_ref<const std::string&>())
                                                : std::nullopt;
        if (parsed) s.status = *parsed;
        else r.fail_with("status is not a known long-task status");
    }
    r.optional_text("pauseReason", s.pause_reason);
    r.whole("createdMs", s.created_ms);
    r.whole("updatedMs", s.updated_ms);
    if (r.error()) return fail(fmt::format("The stored long task is unreadable: {}.", *r.error()));
    return s;
}

std::optional<LongTaskState> load_long_task(const Store& store, std::string_view conversation) {
    const auto stored = store.store_read(state_key(conversation));
    if (!stored || !stored->is_object()) return std::nullopt;
    auto state = long_task_from_json(*stored);
    if (!state) return std::nullopt;
    return std::move(*state);
}

void save_long_task(Store& store, std::string_view conversation, const LongTaskState& state,
                    const StorageAnnounce& announce) {
    Json items = Json::object();
    items[state_key(conversation)] = long_task_to_json(state);
    announce_changes(announce, store.store_write_area(kLocal, items));

    const bool active = is_active(state.status);
    const Json changes = store.store_update(kLocal, kLongTaskIndexKey, [&](std::optional<Json> current) {
        Json list = Json::array();
        if (current && current->is_array())
            for (const Json& e : *current)
                if (e.is_string() && e.get_ref<const std::string&>() != conversation) list.push_back(e);
        if (active) list.push_back(std::string(conversation));
        return std::optional<Json>(std::move(list));
    });
    announce_changes(announce, changes);
}

}  // namespace velmora
