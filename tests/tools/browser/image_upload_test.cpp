// The image upload's rules that are settled before anything reaches the page: the gate, the
// size limit, folders, blank paths, and the media type by extension.
#include "tools/browser/image_upload.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/brain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(ImageUpload, MediaTypesFollowTheExtension) {
    struct Case { const char* name; const char* type; };
    for (auto c : std::initializer_list<Case>{{"report.PDF", "application/pdf"}, {"a.jpeg", "image/jpeg"},
                                             {"x.tar.gz", "application/octet-stream"}, {"README", "application/octet-stream"},
                                             {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
                                             {"clip.MOV", "video/quicktime"}, {".hidden", "application/octet-stream"}})
        EXPECT_EQ(media_type_for(c.name), c.type) << c.name;
}

struct UploadFixture : testing::BrainFixture {
    testing::TempDir dir;
    std::vector<Json> asked;
    std::optional<std::string> refusal;

    static Task<std::optional<std::string>> answer(UploadFixture* self, Json action) {
        self->asked.push_back(std::move(action));
        co_return self->refusal;
    }
    std::string upload(Json args) {
        UploadDeps deps;
        deps.gate = [this](Json action, Json) { return answer(this, std::move(action)); };
        return run_task(upload_image_tool(*brain, std::move(args), Json::object(), std::move(deps)));
    }
};

TEST_F(UploadFixture, FilesFromTheDiskPassTheGateAndTheSizeLimit) {
    const auto file = dir.path() / "photo.png";
    std::ofstream(file) << "png";
    refusal = "The user said no.";
    EXPECT_EQ(upload(Json{{"path", file.string()}}), "The user said no.");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(dump_json(asked[0]), dump_json(Json{{"name", "upload_image"}, {"args", {{"path", file.string()}}},
                                                  {"label", "Upload file: " + file.string()}}));
    refusal.reset();
    const auto big = dir.path() / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(40 * 1048576 - 1);
        out.put('x');
    }
    EXPECT_EQ(upload(Json{{"path", big.string()}}), big.string() + " is 40.0 MB, over the 32 MB upload limit.");
    EXPECT_EQ(upload(Json{{"source", "path"}, {"path", dir.path().string()}}), dir.path().string() + " is a directory, not a file.");
    const auto missing = dir.path() / "missing.png";
    EXPECT_EQ(upload(Json{{"path", missing.string()}}).rfind("Could not read " + missing.string() + ": ", 0), 0u);
    asked.clear();
    EXPECT_EQ(upload(Json{{"source", "path"}, {"path", "   "}}),
              "No path given. Pass the file's absolute path in `path` (e.g. \"C:\\\\Users\\\\me\\\\photo.jpg\").");
    EXPECT_TRUE(asked.empty()) << "a blank path never reaches the gate";
}

TEST_F(UploadFixture, WithoutAFileOrImageTheSourcesSaySo) {
    EXPECT_EQ(upload(Json{{"source", "file"}}),
              "No file is staged. Click the upload (↥) button in AI Velmora to choose a file, then ask again.");
    // "PATH" is not a source; without a path the latest image is looked for.
    EXPECT_EQ(upload(Json{{"source", "PATH"}}),
              "No file or image to upload yet. Click the upload (↥) button in AI Velmora to choose a file from your "
              "device, or paste/attach an image (the paperclip) — or call upload_image with source \"screenshot\".");
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace velmora
