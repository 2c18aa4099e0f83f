#include "support/private_network.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "test_paths.hpp"

namespace velmora::testing {

namespace {

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

namespace {

bool marked() {
    const char* mark = std::getenv("VELMORA_PRIVATE_NET");
    return mark && std::string(mark) == "1";
}

// The interfaces of this process's own network namespace (/sys/class/net shows those of the
// namespace that mounted /sys).
std::set<std::string> interfaces() {
    std::set<std::string> out;
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto start = line.find_first_not_of(' ');
        out.insert(line.substr(start, colon - start));
    }
    return out;
}

}  // namespace

bool in_private_network() {
    return marked() && interfaces() == std::set<std::string>{"lo", "vlm0", "vlm1"};
}

void rerun_in_private_network() {
    // Never again from inside: a namespace that is not the expected one is a fault of its own.
    ASSERT_FALSE(marked()) << "the private network namespace has other interfaces";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec) << "cannot find this test program";
    std::string command = shell_quote(VELMORA_PRIVATE_NET_WRAPPER) + " " + shell_quote(self) + " " +
                          shell_quote("--gtest_filter=" + name) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (code == 77) {
        std::string line = output.substr(0, output.find('\n'));
        GTEST_SKIP() << line;
    }
    if (code != 0) {
        ADD_FAILURE() << "inside the private network namespace the test failed (exit " << code << "):\n" << output;
        return;
    }
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << output;
    // Passed: its lines are shown, they carry the test's own log.
    std::fputs(output.c_str(), stdout);
}

}  // namespace velmora::testing
