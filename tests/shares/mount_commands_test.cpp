// share_mount, share_unmount and share_install_drive as the pages call them, with this build's
// drive support: every open ends at the drive letter, each refusal with its own sentence.
#include "shares/mount_commands.hpp"

#include <gtest/gtest.h>

#include "shares/mount_fixture.hpp"
#include "support/shell_fixture.hpp"

namespace velmora::testing {
namespace {

// The executor of the fixtures' stores (its change channel has no listener here).
asio::any_io_executor mount_store_executor() {
    static Runtime* runtime = new Runtime(1);
    return runtime->executor();
}

class MountCommands : public ShellFixture {
protected:
    MountCommands() : ShellFixture(std::make_shared<Store>(mount_store_executor(), StoreArea{}, StoreArea{})) {
        MountCommandOwners owners;
        owners.shares = host.shares;
        owners.brain_ready = [this] { return ready.load(); };
        owners.cloud.base = [] { return std::string("http://127.0.0.1:9"); };
        owners.cloud.token = []() -> Task<Result<std::string>> { co_return fail("no token here"); };
        owners.drive = std::make_shared<AbsentDriveSupport>();
        add_mount_commands(commands, owners);
    }

    static Json args(std::initializer_list<std::pair<const std::string, Json>> fields) {
        Json out = Json::object();
        for (const auto& [k, v] : fields) out[k] = v;
        return out;
    }

    RecordingShares host{runtime, *state.store};
    std::atomic<bool> ready{true};
};

TEST_F(MountCommands, EveryOpenEndsAtTheDriveLetterWithItsOwnRefusal) {
    struct Case {
        Json args;
        std::string message;
    };
    const std::string id = kMountShareId;
    const std::vector<Case> cases = {
        {args({{"shareId", "abc"}}), "unknown share"},
        {args({{"shareId", id}}), "This computer has no free drive letters."},
        {args({{"shareId", id}, {"letter", nullptr}}), "This computer has no free drive letters."},
        {args({{"shareId", id}, {"letter", ""}}), "This computer has no free drive letters."},
        {args({{"shareId", id}, {"letter", "e"}}), "Drive E: is already in use."},
        {args({{"shareId", id}, {"letter", "xyz"}}), "Drive X: is already in use."},
        {args({{"shareId", id}, {"letter", "1"}}), "A drive letter is a single letter."},
        {args({{"shareId", id}, {"letter", "é"}}), "A drive letter is a single letter."},
        {args({{"shareId", id}, {"label", "Projects"}, {"host", nullptr}, {"letter", "Z"}}), "Drive Z: is already in use."},
    };
    for (const auto& c : cases) {
        auto reply = call("options", "share_mount", c.args);
        ASSERT_FALSE(reply) << dump_json(c.args);
        EXPECT_EQ(reply.error(), c.message) << dump_json(c.args);
    }
    EXPECT_TRUE(host.fs_mounts().empty());
    EXPECT_EQ(mount_records_json(*host.shares), Json::array());
}

TEST_F(MountCommands, BeforeTheBrainIsReadyOnlyAMalformedIdIsTold) {
    ready = false;
    EXPECT_EQ(call("options", "share_mount", args({{"shareId", "abc"}})).error(), "unknown share");
    EXPECT_EQ(call("options", "share_unmount", args({{"shareId", "abc"}})).error(), "unknown share");
    EXPECT_EQ(call("options", "share_mount", args({{"shareId", kMountShareId}, {"letter", "1"}})).error(),
              "The brain is not ready yet.");
    EXPECT_EQ(call("options", "share_unmount", args({{"shareId", kMountShareId}})).error(), "The brain is not ready yet.");
    EXPECT_EQ(call("options", "share_install_drive").error(), "The brain is not ready yet.");
    ready = true;
    EXPECT_EQ(call("options", "share_install_drive").error(),
              "Opening a share as a drive is only available on Windows in this build.");
}

TEST_F(MountCommands, UnmountingAShareThatIsNotOpenRepliesTrueAndEmitsNothing) {
    auto reply = call("options", "share_unmount", args({{"shareId", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A60"}}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json(true));
    EXPECT_TRUE(host.fs_mounts().empty());

    // An open one goes, named by its id in any case.
    auto m = fake_mount(runtime);
    mounts_insert(*host.shares, m.record);
    ASSERT_TRUE(call("options", "share_unmount", args({{"shareId", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A60"}})));
    EXPECT_TRUE(m.record->stop.fired());
    ASSERT_EQ(host.fs_mounts().size(), 1u);
    EXPECT_EQ(host.fs_mounts()[0]["mounts"], Json::array());
}

}  // namespace
}  // namespace velmora::testing
