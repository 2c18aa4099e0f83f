// The cloud's requests over the real device connection to a fake cloud on 127.0.0.1: a command's
// round trip, the pieces of a write filed in the socket's order while the question is open, an
// answer that lands only on the write it was asked about, a whole write in one large frame, and
// replies held within the queue's bound while the cloud takes nothing in.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "cloud/cloud_outbox.hpp"
#include "cloud/device_messages.hpp"
#include "cloud/remote_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace testing;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RemoteConnection : public RemoteFixture {
protected:
    void connect(Json mode) {
        seed_session(cloud.url(), 3600000);
        set_mode(std::move(mode), Json{{"remoteControl", "on"}});
        run(account->sync_remote_control(brain));
        ASSERT_TRUE(cloud.wait_for_text("\"type\":\"hello\""));
    }

    // The replies of the newest socket with this "type", parsed, in order.
    std::vector<Json> sent(const std::string& type) {
        std::vector<Json> out;
        for (const std::string& r : cloud.received()) {
            if (r.rfind("text:", 0) != 0) continue;
            auto message = parse_json(r.substr(5));
            if (message && message->is_object() && message->value("type", "") == type) out.push_back(*message);
        }
        return out;
    }

    // The replies with this "type" and id since the newest socket had received `from` frames.
    std::vector<Json> sent_since(size_t from, const std::string& type) {
        std::vector<Json> out;
        const auto all = cloud.received();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].rfind("text:", 0) != 0) continue;
            auto message = parse_json(all[i].substr(5));
            if (message && message->is_object() && message->value("type", "") == type) out.push_back(*message);
        }
        return out;
    }
    // Every frame sent before it has been filed and its refusal, if any, sent back.
    void ping_through(size_t from) {
        const size_t pongs = sent_since(from, "pong").size();
        cloud.send(R"({"type":"ping"})");
        ASSERT_TRUE(wait_for([&] { return sent_since(from, "pong").size() > pongs; }));
    }

    Json write_file(const std::filesystem::path& path, Json content, bool more) {
        return {{"type", "write_file"}, {"id", kId}, {"path", path.string()}, {"content", std::move(content)}, {"more", more}};
    }
    Json chunk(uint32_t seq, Json content, bool more) {
        return {{"type", "write_file_chunk"}, {"id", kId}, {"seq", seq}, {"content", std::move(content)}, {"more", more}};
    }

    FakeCloud cloud;
    TempDir dir;
};

TEST_F(RemoteConnection, ACommandGoesOutAndItsResultComesBack) {
    connect("ask");
    cloud.send(dump_json(exec_message("echo hello")));
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"approval_pending\""));
    const auto shown = wait_for_dialog();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(dialogs.answer("Run it"));
    const auto result = cloud.wait_for_text("\"type\":\"result\"");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, R"({"type":"result","id":")" + std::string(kId) +
                           R"(","exit_code":0,"stdout":"hello\n","stderr":"","truncated":false})");
    cloud.send(dump_json(Json{{"type", "status_query"}, {"id", kId}}));
    const auto status = cloud.wait_for_text("\"type\":\"status_reply\"");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find(R"("state":"finished","result":{"exit_code":0,"stdout":"hello\n")"), std::string::npos) << *status;
}

TEST_F(RemoteConnection, PiecesThatCameWhileAskingAreWrittenWholeOnceApproved) {
    connect("ask");
    const auto path = dir / "pieces";
    cloud.send(dump_json(write_file(path, {97, 98}, true)));
    cloud.send(dump_json(chunk(1, {99, 100}, true)));
    cloud.send(dump_json(chunk(2, {101, 102}, false)));
    // The pong comes after every frame before it was filed.
    cloud.send(R"({"type":"ping"})");
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"pong\""));
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"approval_pending\""));
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written before the answer";
    ASSERT_TRUE(wait_for_dialog());
    ASSERT_TRUE(dialogs.answer("Allow"));
    ASSERT_TRUE(wait_for([&] { return file_text(path) == "abcdef"; })) << file_text(path);
    // A success sends nothing: the next reply is the pong of a later ping.
    cloud.send(R"({"type":"ping"})");
    ASSERT_TRUE(wait_for([&] { return sent("pong").size() == 2; }));
    EXPECT_TRUE(sent("error").empty());
    EXPECT_EQ(sent("approval_pending").size(), 1u);
}

TEST_F(RemoteConnection, ARefusedWriteDropsItsPiecesWithOneRefusal) {
    connect("ask");
    const auto path = dir / "refused";
    cloud.send(dump_json(write_file(path, {97}, true)));
    cloud.send(dump_json(chunk(1, {98}, true)));
    ASSERT_TRUE(wait_for_dialog());
    ASSERT_TRUE(dialogs.answer("Don't allow"));
    ASSERT_TRUE(cloud.wait_for_text("\"code\":\"not_approved\""));
    cloud.send(dump_json(chunk(2, {99}, false)));
    cloud.send(R"({"type":"ping"})");
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"pong\""));
    EXPECT_EQ(sent("error").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RemoteConnection, AFourMegabyteWriteInOneFrameIsAskedWrittenAndTheConnectionStays) {
    connect("ask");
    const auto path = dir / "large";
    constexpr size_t kSize = size_t{4} << 20;
    // Every byte written with three digits: the frame is four times the file.
    std::string content;
    content.reserve(kSize);
    std::string frame = R"({"type":"write_file","id":")" + std::string(kId) + R"(","path":)" + dump_json(Json(path.string())) +
                        R"(,"content":[)";
    frame.reserve(4 * kSize + 256);
    for (size_t i = 0; i < kSize; ++i) {
        const auto b = static_cast<uint8_t>(100 + i % 156);
        content += static_cast<char>(b);
        if (i > 0) frame += ',';
        frame += std::to_string(b);
    }
    frame += R"(],"more":false})";
    ASSERT_GT(frame.size(), size_t{16} << 20);
    cloud.send(std::move(frame));
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"approval_pending\""));
    ASSERT_TRUE(wait_for_dialog());
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(dialogs.answer("Allow"));
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(path) && std::filesystem::file_size(path) == kSize; }));
    EXPECT_TRUE(file_text(path) == content);
    cloud.send(R"({"type":"ping"})");
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"pong\""));
    EXPECT_EQ(cloud.connection_count(), 1u);
    EXPECT_TRUE(sent("error").empty());
}

TEST_F(RemoteConnection, RepliesACloudDoesNotTakeInWaitWithinTheBoundAndEachReadAnswersOnce) {
    account->timings.heartbeat_period = std::chrono::hours(1);  // nothing but the replies on the way
    connect("auto");
    cloud.record_texts_up_to(2048);
    constexpr size_t kFile = size_t{32} << 20;
    const std::vector<std::string> ids = {kId, kOtherId, "1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b",
                                          "2c3d4e5f-6071-4829-8b1c-2d3e4f5a6b7c"};
    // Each file's bytes all alike, of three digits: its reply is four times the file, far over
    // the queue's bound.
    auto byte_of = [](size_t i) { return static_cast<char>(255 - i); };
    for (size_t i = 0; i < ids.size(); ++i) write_text_file(dir / std::to_string(i), std::string(kFile, byte_of(i)));
    const size_t reply_size = file_result_text_size(FileResult{*parse_uuid(kId), 1, std::vector<uint8_t>(kFile, 255), false, false});
    ASSERT_GT(reply_size, kCloudOutboxBound);
    const std::shared_ptr<CloudOutbox> outbox = brain->cloud_link->copy().outbox_sender;
    ASSERT_TRUE(outbox);
    auto read = [&](size_t i) {
        cloud.send(dump_json(Json{{"type", "read_file"}, {"id", ids[i]}, {"path", (dir / std::to_string(i)).string()}}));
    };
    auto file_results = [&] {
        std::vector<std::string> out;
        for (const std::string& r : cloud.received())
            if (r.starts_with("text:{\"type\":\"file_result\"")) out.push_back(r.substr(5));
        return out;
    };

    // The cloud takes in the first reply and then nothing: the second fills the connection, the
    // third is queued.
    cloud.pause_reading();
    for (size_t i = 0; i < 3; ++i) read(i);
    ASSERT_TRUE(wait_for([&] { return file_results().size() == 1 && outbox->size() == 1; }, 60s));
    EXPECT_LE(outbox->peak_bytes(), reply_size + 1024) << "never two replies queued at once";
    // A fourth waits for room before it reads its file.
    read(3);
    ASSERT_TRUE(wait_for([&] { return outbox->waiting() == 1; }));
    EXPECT_LE(outbox->bytes(), reply_size + 1024);

    cloud.resume_reading();
    ASSERT_TRUE(wait_for([&] { return file_results().size() == 4; }, 60s));
    std::vector<std::string> answered;
    for (const std::string& text : file_results()) {
        const size_t id_at = text.find(R"("id":")") + 6;
        const std::string id = text.substr(id_at, 36);
        answered.push_back(id);
        const size_t i = static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
        ASSERT_LT(i, ids.size()) << id;
        const std::string b = std::to_string(static_cast<uint8_t>(byte_of(i)));
        EXPECT_TRUE(text.starts_with(R"({"type":"file_result","id":")" + id + R"(","seq":1,"content":[)" + b + "," + b)) << id;
        EXPECT_NE(text.find("…[" + std::to_string(reply_size) + " bytes]…"), std::string::npos) << id;
        EXPECT_TRUE(text.ends_with(b + "," + b + R"(],"more":false,"truncated":false})")) << id;
    }
    std::sort(answered.begin(), answered.end());
    std::vector<std::string> want = ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answered, want) << "each read answered once";
    EXPECT_TRUE(file_results().back().starts_with(R"({"type":"file_result","id":")" + ids[3])) << "the one that waited came last";
    EXPECT_LE(outbox->peak_bytes(), reply_size + 1024);
}

TEST_F(RemoteConnection, PiecesOfAnApprovedWriteWaitForTheLastOne) {
    connect("auto");
    const auto path = dir / "later";
    cloud.send(dump_json(write_file(path, {49}, true)));
    cloud.send(R"({"type":"ping"})");
    ASSERT_TRUE(cloud.wait_for_text("\"type\":\"pong\""));
    EXPECT_FALSE(std::filesystem::exists(path));
    cloud.send(dump_json(chunk(1, {50}, true)));
    cloud.send(dump_json(chunk(2, {51}, false)));
    ASSERT_TRUE(wait_for([&] { return file_text(path) == "123"; })) << file_text(path);
}

// A write_file that reuses the id of a write still collecting its pieces or asking is refused at
// once and changes nothing: the first write keeps its pieces and its question, its answer writes
// only its own path, and the second path is never written, whether it came with pieces to follow
// or whole.
TEST_F(RemoteConnection, AWriteReusingTheIdOfAnOpenOneIsRefusedAndTheAnswerKeepsToItsOwnPath) {
    connect("ask");
    const Json taken = {{"type", "error"}, {"id", kId}, {"code", "write_failed"},
                        {"message", "Another file write with this id is still being received or waiting for approval, so "
                                    "this one was not started."}};
    struct Case {
        const char* name;
        const char* mode;
        bool reuse_more;  // the second write_file has pieces to follow
        bool on_card;     // asked on the side panel's card, else in the dialog
        bool allow;       // the person's answer to the first write's question
    };
    for (const Case& c : std::initializer_list<Case>{
             {"ask-pieces-dialog-allowed", "ask", true, false, true},
             {"ask-whole-dialog-allowed", "ask", false, false, true},
             {"ask-pieces-dialog-refused", "ask", true, false, false},
             {"ask-pieces-card-allowed", "ask", true, true, true},
             {"ask-whole-card-refused", "ask", false, true, false},
             {"auto-pieces", "auto", true, false, true},
             {"auto-whole", "auto", false, false, true},
         }) {
        SCOPED_TRACE(c.name);
        set_mode(c.mode, Json{{"remoteControl", "on"}});
        if (c.on_card) attach_panel();
        const size_t from = cloud.received().size();
        const size_t cards = mirror->of_type("confirm").size();
        const auto a = dir / (std::string(c.name) + "-a");
        const auto b = dir / (std::string(c.name) + "-b");
        cloud.send(dump_json(write_file(a, {97, 98}, true)));
        cloud.send(dump_json(write_file(b, {122}, c.reuse_more)));
        ping_through(from);
        EXPECT_EQ(sent_since(from, "error"), std::vector<Json>{taken});
        cloud.send(dump_json(chunk(1, {99, 100}, false)));
        ping_through(from);
        const bool asks = std::string(c.mode) == "ask";
        if (asks && c.on_card) {
            const auto asked = wait_for_asked(cards + 1);
            ASSERT_GT(asked.size(), cards);
            EXPECT_EQ(asked.back()["action"]["args"]["path"], a.string());
            resolve_confirmation(*brain, asked.back()["id"].get<std::string>(), c.allow, false);
        } else if (asks) {
            const auto shown = wait_for_dialog();
            ASSERT_TRUE(shown);
            EXPECT_NE(shown->request.text.find(a.string()), std::string::npos) << shown->request.text;
            ASSERT_TRUE(dialogs.answer(c.allow ? "Allow" : "Don't allow"));
        }
        if (c.allow) {
            ASSERT_TRUE(wait_for([&] { return file_text(a) == "abcd"; })) << file_text(a);
        } else {
            ASSERT_TRUE(wait_for([&] { return sent_since(from, "error").size() == 2; }));
            EXPECT_EQ(sent_since(from, "error").back()["code"], "not_approved");
        }
        ping_through(from);
        EXPECT_FALSE(std::filesystem::exists(b));
        EXPECT_EQ(std::filesystem::exists(a), c.allow);
        EXPECT_EQ(sent_since(from, "error").size(), c.allow ? 1u : 2u);
        EXPECT_EQ(sent_since(from, "approval_pending").size(), asks ? 1u : 0u);
        EXPECT_EQ(mirror->of_type("confirm").size(), cards + (asks && c.on_card ? 1 : 0));
        EXPECT_TRUE(dialogs.open_dialogs().empty());
        if (c.on_card) brain->port.detach("panel-port");
    }
}

}  // namespace
}  // namespace velmora
