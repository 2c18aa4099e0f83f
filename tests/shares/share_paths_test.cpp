// A consumer's path becomes a name inside the share or is refused; resolution follows links
// that stay inside and refuses those that lead out; confined opens refuse every link.
#include "shares/share_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;
using testing::write_text_file;
namespace fs = std::filesystem;

TEST(ShareNames, PathsSplitIntoPlainComponentsOrAreRefused) {
    struct Case {
        const char* path;
        std::optional<ShareNameError> error;
        std::vector<std::string> parts;
    };
    using E = ShareNameError;
    for (const Case& c : std::initializer_list<Case>{
             {"", std::nullopt, {}},
             {"/", std::nullopt, {}},
             {"\\", std::nullopt, {}},
             {"a", std::nullopt, {"a"}},
             {"/a/b.txt", std::nullopt, {"a", "b.txt"}},
             {"a\\b", std::nullopt, {"a", "b"}},
             {"aux.c.d", E::NotPlain, {}},
             {"console", std::nullopt, {"console"}},
             {"com0", std::nullopt, {"com0"}},
             {".hidden", std::nullopt, {".hidden"}},
             {"a/../b", E::Outside, {}},
             {"../x", E::Outside, {}},
             {"..", E::Outside, {}},
             {"C:x", E::Outside, {}},
             {"a/b:stream", E::Outside, {}},
             {"//host/x", E::Outside, {}},
             {"\\\\host\\x", E::Outside, {}},
             {"/\\x", E::Outside, {}},
             {"a\\\\?\\b", E::Outside, {}},
             {"a/\\??\\b", E::Outside, {}},
             {"a//b", E::NotPlain, {}},
             {"a/", E::NotPlain, {}},
             {"./a", E::NotPlain, {}},
             {"x.", E::NotPlain, {}},
             {"x ", E::NotPlain, {}},
             {"nul", E::NotPlain, {}},
             {"NUL.txt", E::NotPlain, {}},
             {"COM1.txt", E::NotPlain, {}},
             {"lpt9", E::NotPlain, {}},
             {"a|b", E::NotPlain, {}},
             {"what?", E::NotPlain, {}},
             {"a*", E::NotPlain, {}},
             {"a<b", E::NotPlain, {}},
             {"a\"b", E::NotPlain, {}},
             {"tab\there", E::NotPlain, {}},
             {"a/b/../../..", E::Outside, {}},
             {"a/./b", E::NotPlain, {}},
         }) {
        auto got = split_share_name(c.path);
        if (c.error) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error(), *c.error) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(*got, c.parts) << c.path;
        }
    }
    // A NUL byte never reaches a system call.
    EXPECT_EQ(split_share_name(std::string("a\0b", 3)).error(), ShareNameError::NotPlain);
}

TEST(ShareNames, RefusalsAnswerWithTheirSentences) {
    EXPECT_EQ(share_name_failure(ShareNameError::Outside).message, "the name pointed outside the share");
    EXPECT_EQ(share_name_failure(ShareNameError::NotPlain).message, "the name is not a plain file name");
    EXPECT_EQ(share_name_failure(ShareNameError::Escaped).message, "the name resolved outside the share");
    EXPECT_EQ(share_name_failure(ShareNameError::Missing).code, "not_found");
}

class ShareResolution : public ::testing::Test {
protected:
    ShareResolution() {
        fs::create_directories(dir / "share" / "sub");
        fs::create_directories(dir / "sharex");
        write_text_file(dir / "share" / "sub" / "f.txt", "inside");
        write_text_file(dir / "sharex" / "secret", "beside");
        root = fs::canonical(dir / "share");
        fs::create_symlink("sub/f.txt", root / "inner");
        fs::create_symlink("/etc", root / "etc");
        fs::create_symlink((root / "sub").string(), root / "absolute");
        fs::create_symlink("loop2", root / "loop1");
        fs::create_symlink("loop1", root / "loop2");
        fs::create_symlink("../sharex", root / "neighbour");
        fs::create_symlink("../..", root / "sub" / "up");
    }
    TempDir dir;
    fs::path root;
};

TEST_F(ShareResolution, LinksAreFollowedOnlyWhileTheyStayInside) {
    struct Case {
        const char* path;
        std::optional<ShareNameError> error;
        const char* want;  // relative to the root
    };
    using E = ShareNameError;
    for (const Case& c : std::initializer_list<Case>{
             {"", std::nullopt, ""},
             {"/", std::nullopt, ""},
             {"sub/f.txt", std::nullopt, "sub/f.txt"},
             {"inner", std::nullopt, "sub/f.txt"},
             {"absolute/f.txt", std::nullopt, "sub/f.txt"},
             {"etc", E::Escaped, nullptr},
             {"etc/passwd", E::Escaped, nullptr},
             {"neighbour/secret", E::Escaped, nullptr},
             {"neighbour", E::Escaped, nullptr},
             {"sub/up", E::Escaped, nullptr},
             {"loop1", E::Missing, nullptr},
             {"nothing", E::Missing, nullptr},
             {"../sharex/secret", E::Outside, nullptr},
         }) {
        auto got = resolve_existing(root, c.path);
        if (c.error) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error(), *c.error) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(relative_to_root(*got, root), c.want) << c.path;
        }
    }
}

TEST_F(ShareResolution, ANewNameNeedsAParentInside) {
    struct Case {
        const char* path;
        std::optional<ShareNameError> error;
        const char* want;
    };
    using E = ShareNameError;
    for (const Case& c : std::initializer_list<Case>{
             {"new.txt", std::nullopt, "new.txt"},
             {"absolute/new", std::nullopt, "sub/new"},
             {"sub/f.txt", std::nullopt, "sub/f.txt"},
             {"", E::Outside, nullptr},
             {"/", E::Outside, nullptr},
             {"etc/new", E::Escaped, nullptr},
             {"neighbour/new", E::Escaped, nullptr},
             {"missing/new", E::Missing, nullptr},
             {"loop1/new", E::Missing, nullptr},
         }) {
        auto got = resolve_new(root, c.path);
        if (c.error) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error(), *c.error) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(relative_to_root(*got, root), c.want) << c.path;
        }
    }
}

TEST_F(ShareResolution, ARootThatOnlySharesAPrefixIsNotBeneath) {
    EXPECT_FALSE(path_is_beneath(dir.path() / "sharex" / "secret", root));
    EXPECT_TRUE(path_is_beneath(root / "sub", root));
    EXPECT_TRUE(path_is_beneath(root, root));
    EXPECT_TRUE(path_is_beneath("/etc", "/"));
}

TEST_F(ShareResolution, ConfinedOpensRefuseEveryLinkOnTheWay) {
    auto root_fd = open_share_root(root);
    ASSERT_TRUE(root_fd);
    EXPECT_TRUE(open_beneath(root_fd->get(), "sub/f.txt", O_RDONLY));
    EXPECT_TRUE(open_beneath(root_fd->get(), "", O_RDONLY | O_DIRECTORY));
    for (const char* rel : {"inner", "etc/passwd", "absolute/f.txt", "neighbour/secret", "sub/up", "loop1", "../sharex/secret"}) {
        auto fd = open_beneath(root_fd->get(), rel, O_RDONLY);
        ASSERT_FALSE(fd) << rel;
        EXPECT_TRUE(fd.error().escaped) << rel;
    }
    auto missing = open_beneath(root_fd->get(), "nothing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().escaped);
}

}  // namespace
}  // namespace velmora
