// The cloud's file writes as the connection files them, before each is carried out: the bound
// over what the unfinished writes of one connection hold together while nobody has approved
// them, and the path refused for its NUL in the file functions' own sentence.
#include "cloud/remote_files.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/remote_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace testing;

constexpr size_t kMiB = size_t{1} << 20;

// The n-th of the ids the cloud may send.
std::string nth_id(size_t n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

Uuid uuid(const std::string& text) { return parse_uuid(text).value(); }

ServerToDevice write_file(const std::string& id, const std::filesystem::path& path, size_t bytes, bool more) {
    return WriteFile{uuid(id), path.string(), std::vector<uint8_t>(bytes, 'x'), more};
}
ServerToDevice chunk(const std::string& id, size_t bytes, bool more) {
    return WriteFileChunk{uuid(id), 1, std::vector<uint8_t>(bytes, 'y'), more};
}

Task<size_t> bytes_in_table(std::shared_ptr<ConnectionTables> tables) {
    auto held = co_await tables->writes.lock.lock();
    size_t bytes = 0;
    for (const auto& [id, write] : tables->writes.entries) bytes += write.received.capacity();
    co_return bytes;
}

class RemoteWrites : public RemoteFixture {
protected:
    // As the connection hands a message on: its write filed first, in the socket's order, then
    // carried out unless the filing answered it. False when it did.
    bool deliver(ServerToDevice message) {
        if (!run(file_write_piece(*tables, *outbox, message))) return false;
        running.push_back(asio::co_spawn(asio::make_strand(runtime.context()),
                                         handle_server_message(brain, outbox, tables, std::move(message)),
                                         asio::use_future));
        return true;
    }

    // The replies so far for this id, in order; every reply taken off the queue is kept.
    std::vector<Json> replies_for(const std::string& id) {
        for (Json& reply : replies_now()) seen.push_back(std::move(reply));
        std::vector<Json> out;
        for (const Json& reply : seen)
            if (reply.value("id", "") == id) out.push_back(reply);
        return out;
    }

    Json failed(const std::string& id, const char* message) {
        return {{"type", "error"}, {"id", id}, {"code", "write_failed"}, {"message", message}};
    }

    std::vector<Json> seen;
    TempDir dir;
};

constexpr const char* kTooMany = "Too many file writes are waiting to finish (16 at most), so this one was not started.";
constexpr const char* kTooMuch =
    "The file writes waiting to finish would hold more than 128 MB, so this one was not started.";
constexpr const char* kTooMuchNow = "The file writes waiting to finish would hold more than 128 MB, so this one was stopped.";

// Nobody has answered yet: every write waits with what it holds. Past 16 ids or 128 MiB together
// a new write is refused at once and never asked about, and a collection whose next piece would
// pass the bytes is answered, dropped and its bytes let go, so a later write fits again.
TEST_F(RemoteWrites, UnfinishedWritesOfAConnectionHoldSixteenIdsAnd128MiBAtMost) {
    set_mode("ask");
    enum Kind { begin, whole, piece };  // write_file with pieces to follow, write_file alone, write_file_chunk
    struct Step {
        size_t id;          // nth_id(id)
        Kind kind;
        size_t mib;         // its bytes in MiB; 0 for a single byte
        const char* reply;  // the write_failed sentence it gets at once, or nullptr when it is filed
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t held;  // the bytes the table holds at the end
    };
    auto sixteen_then = [](Step last) {
        std::vector<Step> steps;
        for (size_t i = 0; i < 16; ++i) steps.push_back({i, i % 2 == 0 ? begin : whole, 0, nullptr});
        steps.push_back(last);
        return steps;
    };
    size_t cases = 0;
    for (const Case& c : std::vector<Case>{
             {"the 17th id", sixteen_then({16, begin, 0, kTooMany}), 8},
             {"the 17th id, alone", sixteen_then({16, whole, 0, kTooMany}), 8},
             {"exactly 128 MiB, then one byte more", {{0, begin, 64, nullptr}, {1, begin, 64, nullptr}, {2, begin, 0, kTooMuch}}, 128 * kMiB},
             {"a whole write counts while it waits", {{0, begin, 64, nullptr}, {1, whole, 64, nullptr}, {2, whole, 0, kTooMuch}}, 64 * kMiB},
             {"a piece past 128 MiB drops its collection",
              {{0, begin, 40, nullptr},
               {1, begin, 64, nullptr},
               {2, begin, 20, nullptr},
               {0, piece, 10, kTooMuchNow},
               {0, piece, 1, nullptr},  // its later pieces find nothing
               {3, begin, 40, nullptr}},
              124 * kMiB},
         }) {
        SCOPED_TRACE(c.name);
        // Each case writes into a folder of its own.
        const auto folder = dir / std::to_string(++cases);
        std::filesystem::create_directory(folder);
        tables = std::make_shared<ConnectionTables>(runtime.executor());
        seen.clear();
        std::map<std::string, std::vector<Json>> want;  // the replies of each id, in any order
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const std::string id = nth_id(s.id);
            const size_t bytes = s.mib == 0 ? 1 : s.mib * kMiB;
            const bool carried = deliver(s.kind == piece ? chunk(id, bytes, true)
                                                         : write_file(id, folder / nth_id(i), bytes, s.kind == begin));
            EXPECT_EQ(carried, s.kind == piece || !s.reply) << i;
            if (s.reply) {
                // Sent as it is filed, before anything that comes after it.
                const auto replies = replies_for(id);
                ASSERT_FALSE(replies.empty()) << i;
                EXPECT_EQ(replies.back(), failed(id, s.reply)) << i;
                want[id].push_back(failed(id, s.reply));
            } else if (s.kind != piece) {
                want[id].push_back({{"type", "approval_pending"}, {"id", id}});
            }
        }
        EXPECT_EQ(run(bytes_in_table(tables)), c.held);
        // The person allows everything asked: only the writes in one message are written, as every
        // collection still waits for its last piece and the refused writes were never asked
        // about; the dropped collection is told nothing more.
        ASSERT_TRUE(wait_for([&] {
            while (dialogs.answer("Allow")) {
            }
            return std::all_of(running.begin(), running.end(),
                               [](const std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; });
        }));
        wait_all_handled();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].kind == whole && !c.steps[i].reply) continue;
            EXPECT_FALSE(std::filesystem::exists(folder / nth_id(i))) << i;
        }
        for (auto& [id, replies] : want) {
            auto got = replies_for(id);
            auto by_text = [](const Json& x, const Json& y) { return dump_json(x) < dump_json(y); };
            std::sort(got.begin(), got.end(), by_text);
            std::sort(replies.begin(), replies.end(), by_text);
            EXPECT_EQ(got, replies) << id;
        }
    }
}

// The path with a NUL is refused before any question, in the same sentence as the disk tools'.
TEST_F(RemoteWrites, APathWithANulIsRefusedInTheFileFunctionsSentence) {
    set_mode("ask");
    const std::string nul_path = (dir / "a.txt").string() + std::string(1, '\0') + ".bak";
    struct Case {
        Json message;
        const char* code;
    };
    for (const Case& c : std::initializer_list<Case>{
             {{{"type", "read_file"}, {"id", kId}, {"path", nul_path}}, "read_failed"},
             {{{"type", "write_file"}, {"id", kId}, {"path", nul_path}, {"content", {1}}, {"more", false}}, "write_failed"},
             {{{"type", "write_file"}, {"id", kId}, {"path", nul_path}, {"content", {1}}, {"more", true}}, "write_failed"},
         }) {
        ASSERT_TRUE(deliver(decode(c.message)));
        wait_all_handled();
        EXPECT_EQ(replies_for(kId), (std::vector<Json>{{{"type", "error"}, {"id", kId}, {"code", c.code},
                                                        {"message", "The path contains a NUL character."}}}))
            << dump_json(c.message);
        seen.clear();
        EXPECT_TRUE(dialogs.open_dialogs().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
}

}  // namespace
}  // namespace velmora
