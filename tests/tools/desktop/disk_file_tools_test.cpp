#include "tools/desktop/disk_file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::run_task;
using testing::TempDir;
using testing::write_text_file;

struct DiskTools : ::testing::Test {
    Runtime rt{2, 2};
    TempDir dir;
    std::string at(std::string_view name) const { return (dir / name).string(); }

    std::string list(Json args) { return run_task(rt, list_directory_tool(rt.blocking_pool(), std::move(args))).text; }
    std::string read(Json args) { return run_task(rt, read_disk_file_tool(rt.blocking_pool(), std::move(args))).text; }
    std::string write(Json args) { return run_task(rt, write_disk_file_tool(rt.blocking_pool(), std::move(args))).text; }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// HOME set for the scope of a test.
struct HomeAt {
    std::optional<std::string> old;
    explicit HomeAt(const std::string& home) {
        if (const char* h = std::getenv("HOME")) old = h;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeAt() {
        if (old) ::setenv("HOME", old->c_str(), 1);
        else ::unsetenv("HOME");
    }
};

TEST_F(DiskTools, ListsFoldersFilesAndLinksByTheirOwnType) {
    fs::create_directory(dir / "sub");
    write_text_file(dir / "file.txt", "x");
    fs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
    write_text_file(dir / "bad\xFFname", "");
    auto lines = lines_of(list({{"path", dir.path().string()}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], dir.path().string());
    lines.erase(lines.begin());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"      bad\xEF\xBF\xBDname", "      file.txt", "      link-to-sub", "[dir] sub"}));
}

TEST_F(DiskTools, ListsAnEmptyFolderAndTheHomeFolderByDefault) {
    fs::create_directory(dir / "home");
    HomeAt home(at("home"));
    for (const Json& args : {Json::object(), Json{{"path", ""}}, Json{{"path", 12}}, Json{{"path", nullptr}}})
        EXPECT_EQ(list(args), at("home") + "\n(empty)") << dump_json(args);
    EXPECT_EQ(home_folder(), at("home"));
}

TEST_F(DiskTools, ListsAtMostFiveHundredEntries) {
    for (int i = 0; i < 501; ++i) write_text_file(dir / ("f" + std::to_string(i)), "");
    const std::string text = list({{"path", dir.path().string()}});
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u + 500u + 1u);
    EXPECT_EQ(lines.back(), "…(1 more)");
    EXPECT_EQ(text.substr(text.size() - std::string("\n…(1 more)").size()), "\n…(1 more)");
    EXPECT_EQ(std::count_if(lines.begin() + 1, lines.end() - 1, [](const std::string& l) { return l.rfind("      f", 0) == 0; }), 500);
}

TEST_F(DiskTools, ListFailuresNameThePath) {
    write_text_file(dir / "plain", "x");
    EXPECT_EQ(list({{"path", at("missing")}}), "Could not list " + at("missing") + ": No such file or directory");
    EXPECT_EQ(list({{"path", at("plain")}}), "Could not list " + at("plain") + ": Not a directory");
}

TEST_F(DiskTools, ReadsAtMostMaxBytesAndReportsTheWholeSize) {
    std::string big(300000, 'x');
    write_text_file(dir / "big.txt", big);
    write_text_file(dir / "accent.txt", "a\xC3\xA9");
    fs::create_directory(dir / "sub");
    struct Case {
        Json args;
        std::string want;
    };
    const std::string header = at("big.txt") + " (300000 bytes)\n----\n";
    for (const auto& c : std::initializer_list<Case>{
             {{{"path", at("big.txt")}}, header + std::string(200000, 'x')},
             {{{"path", at("big.txt")}, {"maxBytes", 0}}, header},
             {{{"path", at("big.txt")}, {"maxBytes", 10.5}}, header + std::string(200000, 'x')},
             {{{"path", at("big.txt")}, {"maxBytes", "100"}}, header + std::string(200000, 'x')},
             {{{"path", at("big.txt")}, {"maxBytes", -5}}, header + std::string(200000, 'x')},
             {{{"path", at("big.txt")}, {"maxBytes", 7}}, header + "xxxxxxx"},
             // The cut splits the two bytes of é.
             {{{"path", at("accent.txt")}, {"maxBytes", 2}}, at("accent.txt") + " (3 bytes)\n----\na\xEF\xBF\xBD"},
             {{{"path", at("accent.txt")}, {"maxBytes", 3000000000000ull}}, at("accent.txt") + " (3 bytes)\n----\na\xC3\xA9"},
             {{{"path", at("sub")}}, at("sub") + " is a directory. Use list_directory."},
             {{{"path", at("missing")}}, "Could not read " + at("missing") + ": No such file or directory"},
             {{{"path", ""}}, "No path provided."},
             {Json::object(), "No path provided."},
         })
        EXPECT_EQ(read(c.args), c.want) << dump_json(c.args);
}

// Pipes, sockets and devices can stay silent or never end: each would hold a worker of the
// blocking pool (shared with the prompt files and the HTTP node's name lookups) with no deadline.
TEST_F(DiskTools, ReadRefusesEverythingButRegularFiles) {
    ASSERT_EQ(::mkfifo(at("quiet-fifo").c_str(), 0600), 0);  // no writer: a blocking open never returns
    ASSERT_EQ(::mkfifo(at("open-fifo").c_str(), 0600), 0);
    const int writer = ::open(at("open-fifo").c_str(), O_RDWR);  // a writer that never writes
    ASSERT_GE(writer, 0);
    for (const std::string& path : {at("quiet-fifo"), at("open-fifo"), std::string("/dev/zero"), std::string("/dev/null")})
        EXPECT_EQ(read({{"path", path}, {"maxBytes", 300000000}}), path + " is not a regular file.");
    ::close(writer);
    // The kernel's text files report size 0 and are read to their end.
    const std::string status = read({{"path", "/proc/self/status"}});
    EXPECT_EQ(status.rfind("/proc/self/status (0 bytes)\n----\nName:", 0), 0u) << status.substr(0, 80);
}

TEST_F(DiskTools, ReadTakesAtMost64MiBWhateverMaxBytesSays) {
    const std::string path = at("sparse.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t{65} << 20)), 0);
    ::close(fd);
    const std::string text = read({{"path", path}, {"maxBytes", 300000000}});
    const std::string header = path + " (68157440 bytes)\n----\n";
    ASSERT_EQ(text.rfind(header, 0), 0u);
    EXPECT_EQ(text.size() - header.size(), kMaxReadBytes);
}

// A NUL ends a C string: "a.txt\0.bak" would write a.txt while the answer named the other.
TEST_F(DiskTools, PathsHoldingANulAreRefused) {
    write_text_file(dir / "a.txt", "keep");
    const std::string nul_path = at("a.txt") + std::string(1, '\0') + ".bak";
    EXPECT_EQ(write({{"path", nul_path}, {"content", "lost"}}), "The path contains a NUL character.");
    EXPECT_EQ(read({{"path", nul_path}}), "The path contains a NUL character.");
    EXPECT_EQ(list({{"path", dir.path().string() + std::string(1, '\0')}}), "The path contains a NUL character.");
    EXPECT_EQ(read_text_file(dir / "a.txt"), "keep");
}

TEST_F(DiskTools, WritesCreatesFoldersAndAppends) {
    struct Case {
        Json args;
        std::string want;
        std::string file;
        std::string content;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{{"path", at("a/b/c.txt")}, {"content", "hello"}}, "Wrote " + at("a/b/c.txt") + " (5 bytes).", "a/b/c.txt", "hello"},
             {{{"path", at("a/b/c.txt")}}, "Wrote " + at("a/b/c.txt") + " (0 bytes).", "a/b/c.txt", ""},
             {{{"path", at("new.txt")}, {"content", "abc"}, {"append", true}}, "Appended to " + at("new.txt") + " (3 bytes).", "new.txt", "abc"},
             {{{"path", at("new.txt")}, {"content", "def"}, {"append", 1}}, "Appended to " + at("new.txt") + " (3 bytes).", "new.txt", "abcdef"},
             {{{"path", at("new.txt")}, {"content", "g"}, {"append", ""}}, "Wrote " + at("new.txt") + " (1 bytes).", "new.txt", "g"},
             {{{"path", at("wide.txt")}, {"content", "éèê"}}, "Wrote " + at("wide.txt") + " (6 bytes).", "wide.txt", "éèê"},
             {{{"path", at("n.txt")}, {"content", 42}}, "Wrote " + at("n.txt") + " (2 bytes).", "n.txt", "42"},
         }) {
        EXPECT_EQ(write(c.args), c.want) << dump_json(c.args);
        EXPECT_EQ(read_text_file(dir / c.file), c.content) << dump_json(c.args);
    }
}

TEST_F(DiskTools, WriteFailuresNameThePath) {
    write_text_file(dir / "plain", "x");
    EXPECT_EQ(write({{"path", at("plain/under.txt")}, {"content", "x"}}),
              "Could not write " + at("plain/under.txt") + ": Not a directory");
    EXPECT_EQ(write({{"path", at("")}, {"content", "x"}}), "Could not write " + at("") + ": Is a directory");
    EXPECT_EQ(write({{"content", "x"}}), "No path provided.");
}

// Writes keep to the reads' rules: a pipe or a device is never written (a FIFO without a reader
// would hold the open, and a worker of the blocking pool with it, for good), and nothing is
// written past 64 MiB.
TEST_F(DiskTools, WriteRefusesEverythingButRegularFilesAndPast64MiB) {
    ASSERT_EQ(::mkfifo(at("open-fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("quiet-fifo").c_str(), 0600), 0);
    const int reader = ::open(at("open-fifo").c_str(), O_RDONLY | O_NONBLOCK);  // a reader that never reads
    ASSERT_GE(reader, 0);
    write_text_file(dir / "kept.txt", "keep");
    struct Case {
        Json args;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{{"path", at("open-fifo")}, {"content", "x"}}, at("open-fifo") + " is not a regular file."},
             {{{"path", at("open-fifo")}, {"content", "x"}, {"append", true}}, at("open-fifo") + " is not a regular file."},
             {{{"path", "/dev/null"}, {"content", "x"}}, "/dev/null is not a regular file."},
             {{{"path", at("kept.txt")}, {"content", std::string(kMaxReadBytes + 1, 'x')}},
              "The content is larger than 64 MB, so " + at("kept.txt") + " was not written."},
             {{{"path", at("quiet-fifo")}, {"content", "x"}}, "Could not write " + at("quiet-fifo") + ": No such device or address"},
         })
        EXPECT_EQ(write(c.args), c.want) << c.args["path"];
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO";
    ::close(reader);
    EXPECT_EQ(read_text_file(dir / "kept.txt"), "keep");
}

TEST_F(DiskTools, NewFilesFollowTheCreationMask) {
    const mode_t old = ::umask(022);
    write({{"path", at("masked.txt")}, {"content", "x"}});
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(at("masked.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace velmora
