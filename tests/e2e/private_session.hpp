#pragma once
// Whole-program peer tests run inside a private network namespace with a desktop session of
// their own: the desktop session's D-Bus listens on an abstract socket, which a new network
// namespace does not see, so the test runs its own binary again inside a namespace with a
// session made there, and reports here what happened there.
//
//   TEST_F(Suite, Something) {
//       if (run_inside_namespace_with_session()) return;
//       …  // runs only inside the namespace
//   }
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "test_paths.hpp"

namespace velmora::testing {

inline std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// False inside the namespace (go on with the test); true outside, once the test ran there.
inline bool run_inside_namespace_with_session() {
    if (in_private_network()) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::filesystem::path harness = std::filesystem::path(VELMORA_PRIVATE_NET_WRAPPER).parent_path();
    const std::string command = shell_quoted(VELMORA_PRIVATE_NET_WRAPPER) + " " +
                                shell_quoted((harness / "with-session").string()) + " " + shell_quoted(self) + " " +
                                shell_quoted("--gtest_filter=" + name) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "could not run " << command;
        return true;
    }
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (code == 77) {
        []() { GTEST_SKIP() << "no private network namespace can be made here"; }();
    } else if (code != 0) ADD_FAILURE() << "inside the private network namespace the test failed (exit " << code << "):\n" << output;
    else std::fputs(output.c_str(), stdout);
    return true;
}

}  // namespace velmora::testing
