#pragma once
// The processes a child started, found through /proc. Its process group alone does not hold
// them all: a descendant may have moved to a session or group of its own (setsid), and one whose
// parent ended is given to another parent. A descendant is told apart from a later process with
// the same number by its start time, and is signalled through a pidfd, so a number handed on to
// another process between the check and the signal is never hit.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

// One process as /proc/<pid>/stat shows it.
struct ProcessInfo {
    pid_t pid = -1;
    pid_t parent = -1;
    pid_t group = -1;
    pid_t session = -1;
    uint64_t start_time = 0;  // clock ticks after boot
};

// None when the process is gone (or /proc cannot be read).
std::optional<ProcessInfo> read_process_info(pid_t pid);
// Every process /proc shows at the moment of reading.
std::vector<ProcessInfo> read_process_table();

// A process seen once.
struct SeenProcess {
    pid_t pid = -1;
    uint64_t start_time = 0;
    bool operator==(const SeenProcess&) const = default;
};

// Adds to `found` every process of `table` that descends from `root` or from one of `found`
// (its parent is one of them), or that is in a group or session one of them leads (so one whose
// parent ended and that was given to another parent is still found). A process of `found` counts
// only while the table shows it with the start time it was seen with. `root` itself is never
// added: it is the caller's own child, pinned until reaped. At most `limit` entries are kept.
// Answers how many were added.
size_t collect_descendants(pid_t root, const std::vector<ProcessInfo>& table, std::vector<SeenProcess>& found,
                           size_t limit = 4096);

// Sends the signal when the process is still the one that was seen: the start time is checked
// through a pidfd held across the check and the signal. A process in `except_group` is left out
// (that group's signal reached it already). False when nothing was sent.
bool signal_if_same(const SeenProcess& process, int signal_number, pid_t except_group = -1);

}  // namespace velmora
