#include "local_engine/pid_file.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "util/text.hpp"

namespace velmora {

bool pid_text_holds_number(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t value = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 4294967295ULL) return false;
    }
    return true;
}

bool pid_file_holds_number(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return false;
    const std::string text = buf.str();
    if (!is_valid_utf8(text)) return false;
    return pid_text_holds_number(text);
}

std::filesystem::path engine_pid_file(const std::filesystem::path& data_dir) { return data_dir / "llama-server.pid"; }

void remove_stale_pid_file(const std::filesystem::path& data_dir) {
    std::error_code ec;
    const auto path = engine_pid_file(data_dir);
    if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
}

void remove_pid_file_at_exit(const std::filesystem::path& data_dir) {
    std::error_code ec;
    const auto path = engine_pid_file(data_dir);
    if (pid_file_holds_number(path)) std::filesystem::remove(path, ec);
}

}  // namespace velmora
