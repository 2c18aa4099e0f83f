// The shares this computer offers, read from the store's "deviceShares".
#include "shares/share_descriptors.hpp"

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "shell/store/store.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;

class ShareDescriptors : public ::testing::Test {
protected:
    void put(Json list) {
        Json items = Json::object();
        items["deviceShares"] = std::move(list);
        store.store_write_area("local", items);
    }
    static Json share(std::string id, std::string label, std::string kind, Json path, Json writable) {
        Json s = Json::object();
        s["id"] = std::move(id);
        s["label"] = std::move(label);
        s["kind"] = std::move(kind);
        s["path"] = std::move(path);
        s["writable"] = std::move(writable);
        return s;
    }
    Runtime runtime{1};
    Store store{runtime.executor(), StoreArea{}, StoreArea{}};
    TempDir dir;
};

TEST_F(ShareDescriptors, OnlyElementsThatDecodeAreListed) {
    const std::string p = dir.path().string();
    Json no_writable = share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51", "x", "folder", p, false);
    no_writable.erase("writable");
    put(Json::array({
        share("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A50", "Upper", "folder", p, true),
        no_writable,
        share("not-a-uuid", "x", "folder", p, false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52", "x", "disk", p, false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a53", "x", "folder", p, "yes"),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a54", "Whole", "device", p, false),
        "text",
    }));
    const auto list = shares_load(store);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a50") << "ids are kept in lower case";
    EXPECT_TRUE(list[0].writable);
    EXPECT_EQ(list[1].kind, ShareKind::device);
    EXPECT_EQ(dump_json(share_descriptor_to_json(list[0])),
              R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a50","label":"Upper","kind":"folder","path":")" + p +
                  R"(","writable":true})");
    EXPECT_TRUE(share_is_writable(store, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a50"));
    EXPECT_FALSE(share_is_writable(store, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a99")) << "not offered";
}

TEST_F(ShareDescriptors, AValueThatIsNotAnArrayOffersNothing) {
    for (Json v : {Json(nullptr), Json::object(), Json("x"), Json(3)}) {
        put(v);
        EXPECT_TRUE(shares_load(store).empty()) << dump_json(v);
    }
}

TEST_F(ShareDescriptors, ServableSharesPassTheChecksAndHaveCanonicalPaths) {
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    const std::string real = std::filesystem::canonical(dir / "real").string();
    std::string accented;
    for (int i = 0; i < 80; ++i) accented += "é";
    put(Json::array({
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a50", "Through a link", "folder", (dir / "link").string(), false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51", "   ", "folder", real, false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52", std::string(81, 'x'), "folder", real, false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a53", std::string(80, 'x'), "folder", real, false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a54", "Whole", "device", real, false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a55", "Gone", "folder", (dir / "gone").string(), false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a56", "Blank path", "folder", " ", false),
        share("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a57", accented, "folder", real, false),
    }));
    const auto list = shares_load_descriptors(store);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, real);
    EXPECT_EQ(list[1].label, std::string(80, 'x'));
    EXPECT_EQ(list[2].label, accented) << "characters are counted, not bytes";
}

}  // namespace
}  // namespace velmora
