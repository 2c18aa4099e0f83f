// Every request kind served over a real folder, answered with exactly one frame: the edge cases
// of each operation, consent and read-only refusals, and the message that is not a frame.
#include "shares/share_server.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>

#include "shares/share_fixture.hpp"
#include "platform/log.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

FsrpcFrame write_frame(uint32_t id, const Json& header, std::string_view data) {
    return rpc_frame_raw(id, FsrpcKind::Write, fsrpc_write_payload(header, data));
}

void expect_error(const FsrpcFrame& reply, const char* code, const char* message, const std::string& what) {
    EXPECT_EQ(error_code(reply), code) << what;
    EXPECT_EQ(error_message(reply), message) << what;
}

class ShareServer : public ShareFixture {
protected:
    ShareServer() {
        fs::create_directories(root_ / "docs");
        write_text_file(root_ / "docs" / "a.txt", "hello world");
        fs::create_directories(dir.path() / "outside");
        write_text_file(dir.path() / "outside" / "passwd", "secret");
        fs::create_symlink("/etc", root_ / "etc");
        fs::create_symlink(dir.path() / "outside", root_ / "out");
        session = add_session(true);
    }
    std::shared_ptr<ShareSession> session;
};

TEST_F(ShareServer, TheSharesOwnFolderIsStatedButNeverRemovedOrRenamed) {
    for (const char* path : {"", "/"}) {
        auto reply = ask(session, FsrpcKind::Stat, obj({{"path", path}}));
        ASSERT_EQ(reply.kind, FsrpcKind::Entry) << path;
        EXPECT_EQ(reply.id, 7u);
        EXPECT_EQ(body_of(reply)["dir"], true);
        EXPECT_EQ(body_of(reply)["readonly"], true);
    }
    offer_share(true);
    expect_error(ask(session, FsrpcKind::Remove, obj({{"path", "/"}})), "denied", "the share itself cannot be removed", "remove");
    expect_error(ask(session, FsrpcKind::Rename, obj({{"from", ""}, {"to", "x"}})), "denied",
                 "the share itself cannot be renamed", "rename");
    EXPECT_TRUE(fs::exists(root_));
}

TEST_F(ShareServer, AStatAnswersSizeTimeAndKind) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "docs" / "a.txt").c_str(), times, 0), 0);
    auto reply = ask(session, FsrpcKind::Stat, obj({{"path", "docs/a.txt"}}));
    ASSERT_EQ(reply.kind, FsrpcKind::Entry);
    EXPECT_EQ(reply.payload, R"({"dir":false,"size":11,"modified":1700000000123,"readonly":true})");
    expect_error(ask(session, FsrpcKind::Stat, obj({{"path", "docs/none"}})), "not_found", "no such file in the share", "missing");
}

TEST_F(ShareServer, NamesThatLeaveOrAreNotPlainAreRefused) {
    offer_share(true);
    for (const char* path : {"a/../b", "../x", "C:x", "//host/x"})
        expect_error(ask(session, FsrpcKind::Stat, obj({{"path", path}})), "denied", "the name pointed outside the share", path);
    for (const char* path : {"a//b", "a/", "./a", "x.", "x ", "nul", "COM1.txt", "a|b"})
        expect_error(ask(session, FsrpcKind::Stat, obj({{"path", path}})), "denied", "the name is not a plain file name", path);
}

TEST_F(ShareServer, ALinkToEtcIsRefusedForEveryUse) {
    offer_share(true);
    const char* escaped = "the name resolved outside the share";
    expect_error(ask(session, FsrpcKind::Stat, obj({{"path", "etc/passwd"}})), "denied", escaped, "stat");
    expect_error(ask(session, FsrpcKind::Read, obj({{"path", "etc/passwd"}, {"offset", 0}, {"len", 10}})), "denied", escaped, "read");
    expect_error(ask_frame(session, write_frame(7, obj({{"path", "out/passwd"}, {"offset", 0}}), "x")), "denied", escaped, "write");
    expect_error(ask(session, FsrpcKind::Remove, obj({{"path", "out/passwd"}})), "denied", escaped, "remove");
    expect_error(ask(session, FsrpcKind::Resize, obj({{"path", "out/passwd"}, {"size", 0}})), "denied", escaped, "resize");
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "out/new"}})), "denied", escaped, "create");
    expect_error(ask(session, FsrpcKind::Rename, obj({{"from", "docs/a.txt"}, {"to", "out/a.txt"}})), "denied", escaped, "rename");
    expect_error(ask(session, FsrpcKind::List, obj({{"path", "out"}})), "denied", escaped, "list");
    EXPECT_EQ(read_text_file(dir.path() / "outside" / "passwd"), "secret");
    EXPECT_FALSE(fs::exists(dir.path() / "outside" / "new"));
    EXPECT_TRUE(fs::exists(root_ / "docs" / "a.txt"));
}

TEST_F(ShareServer, ReadsAnswerTheBytesThereAre) {
    struct Case {
        Json body;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {obj({{"path", "docs/a.txt"}, {"offset", 0}, {"len", 5}}), "hello"},
             {obj({{"path", "docs/a.txt"}, {"offset", 6}, {"len", 100}}), "world"},
             {obj({{"path", "docs/a.txt"}, {"offset", 0}, {"len", 0}}), ""},
             {obj({{"path", "docs/a.txt"}, {"offset", 50}, {"len", 10}}), ""},
             {obj({{"path", "docs/a.txt"}, {"offset", -1}, {"len", 5}}), "hello"},
             {obj({{"path", "docs/a.txt"}, {"offset", 1.5}, {"len", 5}}), "hello"},
         }) {
        auto reply = ask(session, FsrpcKind::Read, c.body);
        ASSERT_EQ(reply.kind, FsrpcKind::Data) << dump_json(c.body);
        EXPECT_EQ(reply.payload, c.want) << dump_json(c.body);
    }
    EXPECT_EQ(session->bytes.load(), 20u);
    write_text_file(root_ / "big", std::string(100000, 'b'));
    auto big = ask(session, FsrpcKind::Read, obj({{"path", "big"}, {"offset", 0}, {"len", 100000}}));
    EXPECT_EQ(big.payload.size(), 61440u);
    expect_error(ask(session, FsrpcKind::Read, obj({{"path", "docs"}, {"len", 4}})), "io_error", "could not read that file", "folder");
}

TEST_F(ShareServer, WritesChangeOnlyWhatTheyNameAndNeverCreate) {
    offer_share(true);
    auto reply = ask_frame(session, write_frame(3, obj({{"path", "docs/a.txt"}, {"offset", 6}}), "there"));
    ASSERT_EQ(reply.kind, FsrpcKind::Written);
    EXPECT_EQ(reply.payload, R"({"wrote":5})");
    EXPECT_EQ(read_text_file(root_ / "docs" / "a.txt"), "hello there");
    ask_frame(session, write_frame(3, obj({{"path", "docs/a.txt"}, {"offset", 13}}), "!"));
    EXPECT_EQ(read_text_file(root_ / "docs" / "a.txt"), std::string("hello there\0\0!", 14)) << "a gap reads as zeros";
    EXPECT_EQ(session->written.load(), 6u);

    expect_error(ask_frame(session, write_frame(3, obj({{"path", "docs/new"}, {"offset", 0}}), "x")), "not_found",
                 "no such file in the share", "missing");
    EXPECT_FALSE(fs::exists(root_ / "docs" / "new"));

    write_text_file(root_ / "w", "");
    EXPECT_EQ(ask_frame(session, write_frame(3, obj({{"path", "w"}, {"offset", 0}}), std::string(53248, 'w'))).kind,
              FsrpcKind::Written);
    expect_error(ask_frame(session, write_frame(3, obj({{"path", "w"}, {"offset", 0}}), std::string(53249, 'w'))),
                 "bad_request", "that write was too large", "one byte over");
    EXPECT_EQ(fs::file_size(root_ / "w"), 53248u);
}

TEST_F(ShareServer, AWriteOrResizeWithoutAPlainNumberChangesNothing) {
    offer_share(true);
    const char* wrong = "that write was framed wrong";
    struct Case {
        const char* what;
        std::string payload;
    };
    for (const Case& c : std::vector<Case>{
             {"one byte", std::string("\x00", 1)},
             {"a header past the end", std::string("\x00\x40", 2) + "{}"},
             {"a header that is not JSON", std::string("\x00\x04", 2) + "path" + "data"},
             {"no offset", fsrpc_write_payload(obj({{"path", "docs/a.txt"}}), "XX")},
             {"a negative offset", fsrpc_write_payload(obj({{"path", "docs/a.txt"}, {"offset", -1}}), "XX")},
             {"a fractional offset", fsrpc_write_payload(obj({{"path", "docs/a.txt"}, {"offset", 1.5}}), "XX")},
             {"an offset as text", fsrpc_write_payload(obj({{"path", "docs/a.txt"}, {"offset", "0"}}), "XX")},
         })
        expect_error(ask_frame(session, rpc_frame_raw(4, FsrpcKind::Write, c.payload)), "bad_request", wrong, c.what);
    for (Json size : {Json(), Json(-1), Json(2.0), Json("0")}) {
        Json body = obj({{"path", "docs/a.txt"}});
        if (!size.is_null()) body["size"] = size;
        expect_error(ask(session, FsrpcKind::Resize, body), "bad_request", wrong, dump_json(body));
    }
    EXPECT_EQ(read_text_file(root_ / "docs" / "a.txt"), "hello world");
}

TEST_F(ShareServer, CreateMakesOneNewNameOnly) {
    offer_share(true);
    auto file = ask(session, FsrpcKind::Create, obj({{"path", "docs/n.txt"}}));
    ASSERT_EQ(file.kind, FsrpcKind::Entry);
    EXPECT_EQ(body_of(file)["dir"], false);
    EXPECT_EQ(body_of(file)["readonly"], false);
    EXPECT_TRUE(fs::is_regular_file(root_ / "docs" / "n.txt"));
    auto folder = ask(session, FsrpcKind::Create, obj({{"path", "docs/sub"}, {"dir", true}}));
    EXPECT_EQ(body_of(folder)["dir"], true);
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "docs/a.txt"}})), "exists", "could not create that", "existing");
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "docs/sub"}, {"dir", true}})), "exists", "could not create that",
                 "existing folder");
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "none/b"}, {"dir", true}})), "not_found",
                 "no such file in the share", "no parent");
    fs::create_symlink("nowhere", root_ / "dangling");
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "dangling"}})), "exists", "could not create that",
                 "a dangling link is not followed");
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(ShareServer, RemoveTakesFilesAndEmptyFoldersOnly) {
    offer_share(true);
    fs::create_directories(root_ / "empty");
    EXPECT_EQ(ask(session, FsrpcKind::Remove, obj({{"path", "empty"}})).kind, FsrpcKind::Ok);
    EXPECT_FALSE(fs::exists(root_ / "empty"));
    expect_error(ask(session, FsrpcKind::Remove, obj({{"path", "docs"}})), "not_empty", "that folder is not empty", "full");
    EXPECT_TRUE(fs::exists(root_ / "docs" / "a.txt"));
    EXPECT_EQ(ask(session, FsrpcKind::Remove, obj({{"path", "docs/a.txt"}})).kind, FsrpcKind::Ok);
    expect_error(ask(session, FsrpcKind::Remove, obj({{"path", "docs/a.txt"}})), "not_found", "no such file in the share", "gone");
}

TEST_F(ShareServer, RenameReplacesOnlyWhenAsked) {
    offer_share(true);
    write_text_file(root_ / "b.txt", "bee");
    expect_error(ask(session, FsrpcKind::Rename, obj({{"from", "docs/a.txt"}, {"to", "b.txt"}})), "exists",
                 "something is already called that", "taken");
    EXPECT_EQ(read_text_file(root_ / "b.txt"), "bee");
    EXPECT_EQ(ask(session, FsrpcKind::Rename, obj({{"from", "docs/a.txt"}, {"to", "b.txt"}, {"replace", true}})).kind,
              FsrpcKind::Ok);
    EXPECT_EQ(read_text_file(root_ / "b.txt"), "hello world");
    EXPECT_EQ(ask(session, FsrpcKind::Rename, obj({{"from", "b.txt"}, {"to", "docs/c.txt"}})).kind, FsrpcKind::Ok);
    EXPECT_EQ(read_text_file(root_ / "docs" / "c.txt"), "hello world");
}

TEST_F(ShareServer, ResizeCutsAndExtends) {
    offer_share(true);
    EXPECT_EQ(ask(session, FsrpcKind::Resize, obj({{"path", "docs/a.txt"}, {"size", 5}})).kind, FsrpcKind::Ok);
    EXPECT_EQ(read_text_file(root_ / "docs" / "a.txt"), "hello");
    EXPECT_EQ(ask(session, FsrpcKind::Resize, obj({{"path", "docs/a.txt"}, {"size", 7}})).kind, FsrpcKind::Ok);
    EXPECT_EQ(read_text_file(root_ / "docs" / "a.txt"), std::string("hello\0\0", 7));
    expect_error(ask(session, FsrpcKind::Resize, obj({{"path", "docs"}, {"size", 0}})), "io_error", "could not open that file", "folder");
}

TEST_F(ShareServer, AFifoIsRefusedWithoutBlocking) {
    offer_share(true);
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0666), 0);
    // With nobody at the other end, opening it for real would wait for ever.
    expect_error(ask(session, FsrpcKind::Read, obj({{"path", "pipe"}, {"len", 4}})), "not_found", "no such file in the share", "read");
    expect_error(ask_frame(session, write_frame(7, obj({{"path", "pipe"}, {"offset", 0}}), "x")), "io_error",
                 "could not open that file for writing", "write");
    expect_error(ask(session, FsrpcKind::Resize, obj({{"path", "pipe"}, {"size", 0}})), "io_error", "could not open that file", "resize");
    EXPECT_EQ(ask(session, FsrpcKind::Stat, obj({{"path", "pipe"}})).kind, FsrpcKind::Entry) << "its status is harmless";
    expect_error(ask(session, FsrpcKind::Read, obj({{"path", "/dev/zero"}, {"len", 4}})), "not_found", "no such file in the share",
                 "a device path is only a name here");
}

TEST_F(ShareServer, AFolderOf300IsListedIn128And128And44) {
    for (int i = 0; i < 300; ++i) write_text_file(root_ / "many" / fmt::format("f{:03}", i), "x");
    std::vector<std::string> names;
    std::string after;
    std::vector<size_t> pages;
    for (;;) {
        Json body = obj({{"path", "many"}});
        if (!after.empty()) body["after"] = after;
        auto reply = ask(session, FsrpcKind::List, body);
        ASSERT_EQ(reply.kind, FsrpcKind::Listing);
        const Json listing = body_of(reply);
        pages.push_back(listing["entries"].size());
        for (const auto& e : listing["entries"]) names.push_back(e["name"].get<std::string>());
        after = names.back();
        if (!listing["more"].get<bool>()) break;
        ASSERT_LT(pages.size(), 4u);
    }
    EXPECT_EQ(pages, (std::vector<size_t>{128, 128, 44}));
    ASSERT_EQ(names.size(), 300u);
    EXPECT_EQ(names.front(), "f000");
    EXPECT_EQ(names.back(), "f299");
    // An `after` that was deleted meanwhile starts again from the beginning.
    auto again = body_of(ask(session, FsrpcKind::List, obj({{"path", "many"}, {"after", "deleted"}})));
    EXPECT_EQ(again["entries"][0]["name"], "f000");
}

TEST_F(ShareServer, LongNamesAreCutByTheByteBudget) {
    for (int i = 0; i < 128; ++i) write_text_file(root_ / "long" / (fmt::format("{:03}", i) + std::string(247, 'n')), "");
    auto listing = body_of(ask(session, FsrpcKind::List, obj({{"path", "long"}})));
    EXPECT_EQ(listing["entries"].size(), 118u);
    EXPECT_EQ(listing["more"], true);
}

TEST_F(ShareServer, ListingsSortByLowerCaseAndSkipNamesNoConsumerCouldUse) {
    // A backslash separates names in a request: a\b and \c could never be asked for as listed.
    for (const char* name : {"B", "a.txt", "a", "aux.c", "a:b", "what?", "end.", "a\\b", "\\c"})
        write_text_file(root_ / "mixed" / name, "");
    fs::create_symlink("/etc", root_ / "mixed" / "link");
    write_text_file(root_ / "mixed" / "\xff\xfe", "");
    auto listing = body_of(ask(session, FsrpcKind::List, obj({{"path", "mixed"}})));
    std::vector<std::string> names;
    for (const auto& e : listing["entries"]) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a.txt", "B", "link"}));
    EXPECT_EQ(listing["entries"][3]["dir"], false) << "a link is listed as itself, not followed";
    EXPECT_EQ(listing["entries"][0]["readonly"], true) << "the share is read-only";
    EXPECT_EQ(listing["more"], false);

    for (const char* name : {"Readme", "readme", "README"}) write_text_file(root_ / "case" / name, "");
    std::vector<std::string> dir_order;
    for (const auto& e : fs::directory_iterator(root_ / "case")) dir_order.push_back(e.path().filename().string());
    std::vector<std::string> listed;
    const auto case_reply = ask(session, FsrpcKind::List, obj({{"path", "case"}}));
    ASSERT_EQ(case_reply.kind, FsrpcKind::Listing) << case_reply.payload;
    const Json case_listing = body_of(case_reply);
    for (const auto& e : case_listing["entries"])
        listed.push_back(e["name"].get<std::string>());
    EXPECT_EQ(listed, dir_order) << "names equal in lower case keep the folder's order";

    expect_error(ask(session, FsrpcKind::List, obj({{"path", "docs/a.txt"}})), "not_found", "no such folder in the share", "a file");
    offer_share(true);
    auto writable = body_of(ask(session, FsrpcKind::List, obj({{"path", "docs"}})));
    EXPECT_EQ(writable["entries"][0]["readonly"], false);
    fs::permissions(root_ / "docs" / "a.txt", fs::perms::owner_read);
    writable = body_of(ask(session, FsrpcKind::List, obj({{"path", "docs"}})));
    EXPECT_EQ(writable["entries"][0]["readonly"], true) << "no write bit";
}

TEST_F(ShareServer, AReadOnlyShareRefusesEveryChangeButAnswersNoOp) {
    const char* ro = "that folder is shared read-only from this computer.";
    expect_error(ask_frame(session, write_frame(1, obj({{"path", "docs/a.txt"}, {"offset", 0}}), "x")), "read_only", ro, "write");
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "n"}})), "read_only", ro, "create");
    expect_error(ask(session, FsrpcKind::Remove, obj({{"path", "docs/a.txt"}})), "read_only", ro, "remove");
    expect_error(ask(session, FsrpcKind::Rename, obj({{"from", "docs/a.txt"}, {"to", "z"}})), "read_only", ro, "rename");
    expect_error(ask(session, FsrpcKind::Resize, obj({{"path", "docs/a.txt"}, {"size", 0}})), "read_only", ro, "resize");
    auto noop = ask(session, FsrpcKind::NoOp, Json::object());
    EXPECT_EQ(noop.kind, FsrpcKind::Ok);
    EXPECT_EQ(noop.payload, "{}");
    EXPECT_EQ(read_text_file(root_ / "docs" / "a.txt"), "hello world");
}

TEST_F(ShareServer, HostFramesFromAConsumerAreNotAnswered) {
    for (FsrpcKind kind : {FsrpcKind::Grant, FsrpcKind::Entry, FsrpcKind::Listing, FsrpcKind::Data, FsrpcKind::Error,
                           FsrpcKind::Pong, FsrpcKind::Notice, FsrpcKind::Written, FsrpcKind::Ok})
        expect_error(ask(session, kind, Json::object()), "unsupported", "that request is not answered here.",
                     std::to_string(static_cast<int>(kind)));
}

TEST_F(ShareServer, WithoutConsentOnlyOpenAndPingAreAnswered) {
    auto waiting = add_session(false, "7a1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "Desktop");
    auto open = ask(waiting, FsrpcKind::Open, obj({{"share", kShareId}}), 5);
    EXPECT_EQ(open.kind, FsrpcKind::Grant);
    EXPECT_EQ(open.id, 0u) << "the grant state is a push";
    EXPECT_EQ(open.payload, R"({"granted":false,"label":"Projects","writable":false})");
    auto pong = ask(waiting, FsrpcKind::Ping, Json::object(), 6);
    EXPECT_EQ(pong.kind, FsrpcKind::Pong);
    EXPECT_EQ(pong.id, 6u);
    EXPECT_TRUE(pong.payload.empty());
    for (FsrpcKind kind : {FsrpcKind::Stat, FsrpcKind::List, FsrpcKind::Read, FsrpcKind::NoOp, FsrpcKind::Listing})
        expect_error(ask(waiting, kind, obj({{"path", ""}})), "denied", "this computer is not sharing that.",
                     std::to_string(static_cast<int>(kind)));
    withdraw_share();
    expect_error(ask(session, FsrpcKind::Stat, obj({{"path", ""}})), "denied", "this computer is not sharing that.",
                 "a share no longer offered");
}

TEST_F(ShareServer, EachServedRequestKeepsTheConsentAlive) {
    advance(599s);
    EXPECT_EQ(ask(session, FsrpcKind::Stat, obj({{"path", ""}})).kind, FsrpcKind::Entry);
    advance(599s);
    EXPECT_EQ(ask(session, FsrpcKind::Stat, obj({{"path", ""}})).kind, FsrpcKind::Entry) << "touched 599 s ago";
}

TEST_F(ShareServer, AnEightByteFrameEndsTheSession) {
    serve(session, rpc_frame_encode(rpc_frame_new(1, FsrpcKind::Stat, Json::object())).substr(0, 8));
    EXPECT_EQ(channel->sent_count(), 0u) << "no reply";
    EXPECT_TRUE(session->ended.fired());
    EXPECT_FALSE(find_share_session(*shares, kSessionId));
    const auto lines = recent_log_lines(kKeptLogLines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[fsshare] malformed request: a frame ended early"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("[fsshare] session ") + kSessionId + " ended: the consumer sent something unreadable"),
              lines.end());
    EXPECT_TRUE(wait_for([&] { return connection->closes.load() == 1; }));
}

// A share of one file: the share's own name is that file, and nothing lies beneath it.
class SharedFile : public ShareFixture {
protected:
    SharedFile() {
        write_text_file(dir.path() / "notes.txt", "hello world");
        write_text_file(dir.path() / "beside.txt", "not shared");
        root_ = fs::canonical(dir.path() / "notes.txt");
        offer_share(false, ShareKind::file);
        session = add_session(true);
    }
    std::shared_ptr<ShareSession> session;
};

TEST_F(SharedFile, TheShareItselfIsStatedAndRead) {
    for (const char* path : {"", "/", "\\"}) {
        auto stat = ask(session, FsrpcKind::Stat, obj({{"path", path}}));
        ASSERT_EQ(stat.kind, FsrpcKind::Entry) << path << ": " << stat.payload;
        EXPECT_EQ(body_of(stat)["dir"], false) << path;
        EXPECT_EQ(body_of(stat)["size"], 11) << path;
        EXPECT_EQ(body_of(stat)["readonly"], true) << path;
        auto read = ask(session, FsrpcKind::Read, obj({{"path", path}, {"offset", 6}, {"len", 100}}));
        ASSERT_EQ(read.kind, FsrpcKind::Data) << path << ": " << read.payload;
        EXPECT_EQ(read.payload, "world") << path;
    }
    EXPECT_EQ(session->bytes.load(), 15u);
    // As a file inside a folder share answers.
    expect_error(ask(session, FsrpcKind::List, obj({{"path", ""}})), "not_found", "no such folder in the share", "list");

    offer_share(true, ShareKind::file);
    auto wrote = ask_frame(session, write_frame(3, obj({{"path", ""}, {"offset", 0}}), "HELLO"));
    ASSERT_EQ(wrote.kind, FsrpcKind::Written) << wrote.payload;
    EXPECT_EQ(read_text_file(root_), "HELLO world");
    EXPECT_EQ(ask(session, FsrpcKind::Resize, obj({{"path", ""}, {"size", 5}})).kind, FsrpcKind::Ok);
    EXPECT_EQ(read_text_file(root_), "HELLO");
}

TEST_F(SharedFile, NoOtherNameExists) {
    offer_share(true, ShareKind::file);
    struct Case {
        std::string path;
        const char* code;
        const char* message;
    };
    const char* no_file = "no such file in the share";
    for (const auto& c : std::vector<Case>{
             {"a", "not_found", no_file},
             {"beside.txt", "not_found", no_file},
             {"/etc/passwd", "not_found", no_file},
             {"../beside.txt", "denied", "the name pointed outside the share"},
             {"//host/x", "denied", "the name pointed outside the share"},
             {".", "denied", "the name is not a plain file name"},
             {std::string("a\0b", 3), "denied", "the name is not a plain file name"},
         }) {
        expect_error(ask(session, FsrpcKind::Stat, obj({{"path", c.path}})), c.code, c.message, "stat " + c.path);
        expect_error(ask(session, FsrpcKind::Read, obj({{"path", c.path}, {"len", 10}})), c.code, c.message, "read " + c.path);
        expect_error(ask_frame(session, write_frame(3, obj({{"path", c.path}, {"offset", 0}}), "x")), c.code, c.message,
                     "write " + c.path);
    }
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "x"}})), "not_found", no_file, "create");
    expect_error(ask(session, FsrpcKind::Create, obj({{"path", "x"}, {"dir", true}})), "not_found", no_file, "create folder");
    expect_error(ask(session, FsrpcKind::Remove, obj({{"path", ""}})), "denied", "the share itself cannot be removed", "remove");
    expect_error(ask(session, FsrpcKind::Rename, obj({{"from", ""}, {"to", "x"}})), "denied",
                 "the share itself cannot be renamed", "rename");
    EXPECT_EQ(read_text_file(root_), "hello world");
    EXPECT_EQ(read_text_file(dir.path() / "beside.txt"), "not shared");

    // The shared file swapped for a link to the one beside it.
    fs::remove(root_);
    fs::create_symlink(dir.path() / "beside.txt", root_);
    const char* escaped = "the name resolved outside the share";
    expect_error(ask(session, FsrpcKind::Stat, obj({{"path", ""}})), "denied", escaped, "stat through a link");
    expect_error(ask(session, FsrpcKind::Read, obj({{"path", ""}, {"len", 10}})), "denied", escaped, "read through a link");
    expect_error(ask_frame(session, write_frame(3, obj({{"path", ""}, {"offset", 0}}), "x")), "denied", escaped,
                 "write through a link");
    EXPECT_EQ(read_text_file(dir.path() / "beside.txt"), "not shared");
}

}  // namespace
}  // namespace velmora::testing
