#include "platform/log.hpp"

#include <unistd.h>

#include <string>

namespace velmora {

void log_line(std::string_view component, std::string_view text) {
    std::string line;
    line.reserve(component.size() + text.size() + 4);
    line += '[';
    line += component;
    line += "] ";
    line += text;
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

}  // namespace velmora
