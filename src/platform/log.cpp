#include "platform/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

namespace velmora {

namespace {

struct KeptLines {
    std::mutex mutex;
    std::deque<std::string> lines;
};

KeptLines& kept() {
    static KeptLines* k = new KeptLines;  // never destroyed: threads may log during exit
    return *k;
}

// A cut that does not split a UTF-8 character.
std::string_view cut_utf8(std::string_view s, size_t limit) {
    if (s.size() <= limit) return s;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

void keep(std::string_view line) {
    const std::string_view shown = cut_utf8(line, kKeptLogLineBytes);
    std::string copy(shown);
    if (shown.size() < line.size()) copy += "…";
    KeptLines& k = kept();
    std::lock_guard lock(k.mutex);
    k.lines.push_back(std::move(copy));
    while (k.lines.size() > kKeptLogLines) k.lines.pop_front();
}

}  // namespace

void log_line(std::string_view component, std::string_view text) {
    std::string line;
    line.reserve(component.size() + text.size() + 4);
    line += '[';
    line += component;
    line += "] ";
    line += text;
    keep(line);
    line += '\n';
    // One write call per line so lines from different threads never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::vector<std::string> recent_log_lines(size_t count) {
    KeptLines& k = kept();
    std::lock_guard lock(k.mutex);
    const size_t n = std::min(count, k.lines.size());
    return {k.lines.end() - static_cast<std::ptrdiff_t>(n), k.lines.end()};
}

}  // namespace velmora
