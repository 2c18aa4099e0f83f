#include "platform/process/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velmora {

namespace {

// Reads a small /proc file whole; empty when it is gone.
std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    std::array<char, 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<long long> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<ProcessInfo> parse_stat(pid_t pid, std::string_view text) {
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // After the name: state, parent, group, session, ... and the start time as the 20th.
    std::array<std::string_view, 20> fields;
    size_t count = 0;
    while (count < fields.size()) {
        const size_t begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const size_t end = rest.find_first_of(" \n");
        fields[count++] = rest.substr(0, end);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (count < fields.size()) return std::nullopt;
    const auto parent = parse_number(fields[1]);
    const auto group = parse_number(fields[2]);
    const auto session = parse_number(fields[3]);
    const auto start = parse_number(fields[19]);
    if (!parent || !group || !session || !start) return std::nullopt;
    return ProcessInfo{pid, static_cast<pid_t>(*parent), static_cast<pid_t>(*group), static_cast<pid_t>(*session),
                       static_cast<uint64_t>(*start)};
}

}  // namespace

std::optional<ProcessInfo> read_process_info(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return parse_stat(pid, read_small_file("/proc/" + std::to_string(pid) + "/stat"));
}

std::vector<ProcessInfo> read_process_table() {
    std::vector<ProcessInfo> table;
    DIR* dir = ::opendir("/proc");
    if (!dir) return table;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = parse_number(entry->d_name);
        if (!pid || *pid <= 0) continue;
        if (auto info = read_process_info(static_cast<pid_t>(*pid))) table.push_back(*info);
    }
    ::closedir(dir);
    return table;
}

size_t collect_descendants(pid_t root, const std::vector<ProcessInfo>& table, std::vector<SeenProcess>& found,
                           size_t limit) {
    const pid_t self = ::getpid();
    std::unordered_map<pid_t, uint64_t> start_of;
    for (const ProcessInfo& p : table) start_of[p.pid] = p.start_time;
    // The numbers that still name the root or a process seen before: as a parent, a group or a
    // session, each stands for that very process (a group's or session's number is its leader's,
    // and it cannot pass to another process while the leader is not reaped).
    std::unordered_set<pid_t> anchors{root};
    for (const SeenProcess& f : found) {
        const auto it = start_of.find(f.pid);
        if (it != start_of.end() && it->second == f.start_time) anchors.insert(f.pid);
    }
    size_t added = 0;
    for (bool grew = true; grew && found.size() < limit;) {
        grew = false;
        for (const ProcessInfo& p : table) {
            if (p.pid == root || p.pid == self || anchors.contains(p.pid)) continue;
            if (!anchors.contains(p.parent) && !anchors.contains(p.group) && !anchors.contains(p.session)) continue;
            found.push_back(SeenProcess{p.pid, p.start_time});
            anchors.insert(p.pid);
            ++added;
            grew = true;
            if (found.size() >= limit) break;
        }
    }
    return added;
}

bool signal_if_same(const SeenProcess& process, int signal_number, pid_t except_group) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (pidfd < 0) return false;
    // The pidfd names one process for good: when the number still shows the start time seen, the
    // signal reaches that process even should it end and its number pass to another meanwhile.
    const auto now = read_process_info(process.pid);
    bool sent = false;
    if (now && now->start_time == process.start_time && now->group != except_group)
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

}  // namespace velmora
