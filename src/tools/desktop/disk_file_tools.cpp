#include "tools/desktop/disk_file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/regular_files.hpp"
#include "tools/desktop/tool_arguments.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {

namespace {

using namespace desktop_tools;

std::string system_message(int error) { return std::strerror(error); }

struct Entry {
    std::string name;
    bool folder = false;
};

// The entry's own type, links not followed: a link to a folder is listed as a file.
bool is_folder_entry(DIR* dir, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}

// Reads up to `limit` bytes (fewer at the end of the file) and appends them to `out` as text, a
// piece at a time, so the file's bytes are never held beside the text made of them. A character
// the limit cuts becomes U+FFFD. errno is kept on failure.
// As utf8_lossy, appended to `out`; with `more`, a character the bytes end inside is left for the
// next piece and the number of its bytes returned.
size_t append_lossy(std::string& out, std::string_view bytes, bool more) {
    size_t run = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        i = skip_ascii_blocks(bytes, i);
        if (i >= bytes.size()) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char ch = decode_utf8_at(bytes, i);
        if (ch.valid) {
            i += ch.size;
            continue;
        }
        out.append(bytes.substr(run, i - run));
        if (ch.truncated && more) return bytes.size() - i;
        out += "\xEF\xBF\xBD";
        i += ch.size;
        run = i;
    }
    out.append(bytes.substr(run));
    return 0;
}

// The text of a file's bytes as they are read, a piece at a time, so they are never held beside
// the text made of them; a character cut between two pieces is joined again, and one the end
// cuts becomes U+FFFD.
class LossyText {
public:
    explicit LossyText(std::string& out) : out_(out) {}
    void add(std::string_view piece) {
        if (held_.empty()) {
            const size_t carry = append_lossy(out_, piece, true);
            held_.assign(piece.substr(piece.size() - carry));
            return;
        }
        held_.append(piece);
        const size_t carry = append_lossy(out_, held_, true);
        held_.erase(0, held_.size() - carry);
    }
    void finish() {
        append_lossy(out_, held_, false);
        held_.clear();
    }

private:
    std::string& out_;
    std::string held_;
};

// A blocking call on the pool; a call that never completes (the pool lost it) says so in the
// tool's own failure text.
template <class F>
Task<ToolOutput> on_pool(asio::thread_pool& pool, F fn, std::string failure) {
    try {
        std::string text = co_await run_blocking(pool, std::move(fn));
        co_return ToolOutput{std::move(text), std::nullopt};
    } catch (const std::exception&) {
    }
    co_return ToolOutput{std::move(failure) + "background task failed", std::nullopt};
}

std::string read_fault_text(const std::string& path, const FileFault& fault) {
    switch (fault.kind) {
        case FileFault::nul_in_path: return std::string(kNulInPathText);
        case FileFault::directory: return path + " is a directory. Use list_directory.";
        // Only regular files: a pipe, a socket or a device can stay silent or never end, and a
        // read of one would hold a worker of the blocking pool with no deadline.
        case FileFault::not_regular: return path + " is not a regular file.";
        case FileFault::too_large:
        case FileFault::system: break;
    }
    return "Could not read " + path + ": " + system_message(fault.error);
}

std::string write_fault_text(const std::string& path, const FileFault& fault) {
    switch (fault.kind) {
        case FileFault::nul_in_path: return std::string(kNulInPathText);
        case FileFault::not_regular: return path + " is not a regular file.";
        case FileFault::too_large: return "The content is larger than 64 MB, so " + path + " was not written.";
        case FileFault::directory: return "Could not write " + path + ": " + system_message(EISDIR);
        case FileFault::system: break;
    }
    return "Could not write " + path + ": " + system_message(fault.error);
}

// A path given as anything but a non-empty text lists the home folder.
std::string listed_path(const Json& args) {
    std::string path = string_argument(args, "path").value_or("");
    return path.empty() ? home_folder() : path;
}

}  // namespace

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16 * 1024);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

std::string list_directory_text(const Json& args) {
    const std::string path = listed_path(args);
    if (has_nul(path)) return std::string(kNulInPathText);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return "Could not list " + path + ": " + system_message(errno);
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        // An error in the middle ends the listing quietly with what was read so far.
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({utf8_lossy(name), is_folder_entry(dir, entry)});
    }
    ::closedir(dir);
    std::string list;
    if (entries.empty()) list = "(empty)";
    for (size_t i = 0; i < entries.size() && i < kListedEntries; ++i) {
        if (i > 0) list += '\n';
        list += entries[i].folder ? "[dir] " : "      ";
        list += entries[i].name;
    }
    std::string more;
    if (entries.size() > kListedEntries) more = "\n…(" + std::to_string(entries.size() - kListedEntries) + " more)";
    return path + "\n" + list + more;
}

std::string read_disk_file_text(const Json& args) {
    const std::string path = text_argument(args, "path");
    if (path.empty()) return "No path provided.";
    const uint64_t max_bytes = count_argument(args, "maxBytes").value_or(kDefaultReadBytes);
    auto file = open_regular_file(path);
    if (!file) return read_fault_text(path, file.error());
    // A regular file is read no further than the size it had, so one that keeps growing cannot
    // keep the read going; the kernel's own text files (/proc, /sys) report size 0 and are read
    // to their end, never beyond kMaxReadBytes whatever maxBytes says.
    uint64_t limit = std::min<uint64_t>(max_bytes, kMaxReadBytes);
    if (file->size > 0) limit = std::min<uint64_t>(limit, file->size);
    // The answer is built in one buffer: the header, then the text as it is read.
    std::string text = path + " (" + std::to_string(file->size) + " bytes)\n----\n";
    if (file->size > 0) text.reserve(text.size() + static_cast<size_t>(limit));
    LossyText lossy(text);
    auto read = read_file_pieces(file->fd.get(), limit, [&](std::string_view piece) { lossy.add(piece); });
    if (!read) return read_fault_text(path, read.error());
    lossy.finish();
    // Decoded from at most max_bytes bytes, the text never has more characters than that.
    return text;
}

std::string write_disk_file_text(const Json& args) {
    const std::string path = text_argument(args, "path");
    if (path.empty()) return "No path provided.";
    if (has_nul(path)) return std::string(kNulInPathText);
    const std::string content = text_argument(args, "content");
    const Json* append_arg = json_member(args, "append");
    const bool append = append_arg && is_truthy(*append_arg);
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        // A failure shows in the open that follows, with a better message.
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
    }
    auto written = write_regular_file(path, content, append ? WriteMode::append : WriteMode::replace);
    if (!written) return write_fault_text(path, written.error());
    return std::string(append ? "Appended to" : "Wrote") + " " + path + " (" + std::to_string(content.size()) +
        " bytes).";
}

// Each body owns its arguments: a stopped call leaves its pool work to finish alone, after the
// call that started it has gone.
Task<ToolOutput> list_directory_tool(asio::thread_pool& pool, Json args) {
    std::string failure = "Could not list " + listed_path(args) + ": ";
    auto work = [args = std::move(args)] { return list_directory_text(args); };
    auto task = on_pool(pool, std::move(work), std::move(failure));
    co_return co_await std::move(task);
}

Task<ToolOutput> read_disk_file_tool(asio::thread_pool& pool, Json args) {
    std::string failure = "Could not read " + text_argument(args, "path") + ": ";
    auto work = [args = std::move(args)] { return read_disk_file_text(args); };
    auto task = on_pool(pool, std::move(work), std::move(failure));
    co_return co_await std::move(task);
}

Task<ToolOutput> write_disk_file_tool(asio::thread_pool& pool, Json args) {
    std::string failure = "Could not write " + text_argument(args, "path") + ": ";
    auto work = [args = std::move(args)] { return write_disk_file_text(args); };
    auto task = on_pool(pool, std::move(work), std::move(failure));
    co_return co_await std::move(task);
}

}  // namespace velmora
