#pragma once
// A helper script run as a child with its standard input and output on pipes, speaking in JSON
// lines: what the test writes goes to its input, each line it prints is read back as JSON. The
// child is ended (TERM, then reaped) when this goes.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora::testing {

class ScriptChild {
public:
    // argv[0] is the program's path.
    explicit ScriptChild(std::vector<std::string> argv);
    ~ScriptChild();
    ScriptChild(const ScriptChild&) = delete;
    ScriptChild& operator=(const ScriptChild&) = delete;

    void write_line(const std::string& line);
    // One line as JSON (a line that is not JSON comes as a JSON string), or null when none came
    // within the limit or the child ended.
    Json read_line(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

}  // namespace velmora::testing
