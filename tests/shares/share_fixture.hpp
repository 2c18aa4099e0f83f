#pragma once
// A share service on a memory-only store and a real folder: sessions talk to a channel of the
// test's own that records every frame sent, the clock is the test's, and every question goes to
// a scripted approver.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "shares/share_descriptors.hpp"
#include "shares/share_frames.hpp"
#include "shares/share_records.hpp"
#include "shares/share_server.hpp"
#include "shares/share_sessions.hpp"
#include "shares/shares.hpp"
#include "shell/store/store.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

inline constexpr const char* kShareId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kSessionId = "6f1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// A consumer's data channel: what the host sends is recorded (after `gate` fires, when one is
// set), and the test feeds the events.
class FakeChannel : public ShareChannel {
public:
    FakeChannel(asio::any_io_executor ex, std::string label = "fs") : label_(std::move(label)), events_(ex) {}

    std::string label() const override { return label_; }
    Task<bool> send(std::string bytes) override {
        if (auto g = gate()) co_await g->wait();
        std::lock_guard lock(mutex_);
        if (closed_ || last_sent_) co_return false;
        sent_.push_back(std::move(bytes));
        co_return true;
    }
    // Past the gate: it goes ahead of the sends held there, which then fail.
    Task<bool> send_last(std::string bytes) override {
        std::lock_guard lock(mutex_);
        if (closed_ || last_sent_) co_return false;
        last_sent_ = true;
        sent_.push_back(std::move(bytes));
        co_return true;
    }
    Task<ShareChannelEvent> next_event() override {
        auto e = co_await events_.pop();
        if (!e) co_return ShareChannelEvent{};
        co_return std::move(*e);
    }
    void close() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        events_.close();
    }

    void push(ShareChannelEvent e) { events_.push(std::move(e)); }
    void push_message(std::string bytes) { push(ShareChannelEvent{ShareChannelEvent::Type::message, std::move(bytes)}); }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    void set_gate(std::shared_ptr<StopSignal> g) {
        std::lock_guard lock(mutex_);
        gate_ = std::move(g);
    }

    std::vector<FsrpcFrame> frames() const {
        std::lock_guard lock(mutex_);
        std::vector<FsrpcFrame> out;
        for (const auto& b : sent_) out.push_back(*rpc_frame_decode(b).frame);
        return out;
    }
    size_t sent_count() const {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }

private:
    std::shared_ptr<StopSignal> gate() const {
        std::lock_guard lock(mutex_);
        return gate_;
    }
    const std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    std::shared_ptr<StopSignal> gate_;
    bool closed_ = false;
    bool last_sent_ = false;
    AsyncQueue<ShareChannelEvent> events_;
};

// Polls until done, at most `timeout`; whether it was.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class FakeConnection : public ShareConnection {
public:
    void close() override {
        if (on_close) on_close();
        closes.fetch_add(1);
    }
    std::atomic<int> closes{0};
    std::function<void()> on_close;  // set before the session can close
};

// Answers questions as the test says: approve, refuse, or hold them until answered.
class ScriptedApprover {
public:
    enum class Mode { approve, refuse, hold };
    explicit ScriptedApprover(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    void set(Mode m) {
        std::lock_guard lock(mutex_);
        mode_ = m;
    }
    ShareAsker asker() {
        return [this](ApprovalPrompt prompt) { return ask(std::move(prompt)); };
    }
    std::vector<ApprovalPrompt> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    size_t open_count() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Held questions whose asker stopped waiting (the question was taken back).
    size_t withdrawn() const {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }
    // Answers the oldest held question.
    void answer(bool approved) {
        std::shared_ptr<Held> h;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) return;
            h = held_.front();
            held_.pop_front();
        }
        h->approved = approved;
        h->done.fire();
    }

private:
    struct Held {
        explicit Held(asio::any_io_executor ex) : done(std::move(ex)) {}
        StopSignal done;
        bool approved = false;
    };
    Task<bool> ask(ApprovalPrompt prompt) {
        std::shared_ptr<Held> held;
        Mode mode;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(std::move(prompt));
            mode = mode_;
            if (mode == Mode::hold) {
                held = std::make_shared<Held>(ex_);
                held_.push_back(held);
            }
        }
        if (mode != Mode::hold) co_return mode == Mode::approve;
        Withdrawal withdrawal{*this, held};
        co_await held->done.wait();
        withdrawal.answered = true;
        co_return held->approved;
    }
    // Counts a held question whose wait ended without an answer (its coroutine destroyed).
    struct Withdrawal {
        ScriptedApprover& approver;
        std::shared_ptr<Held> held;
        bool answered = false;
        ~Withdrawal() {
            if (answered) return;
            std::lock_guard lock(approver.mutex_);
            std::erase(approver.held_, held);
            ++approver.withdrawn_;
        }
    };

    asio::any_io_executor ex_;
    mutable std::mutex mutex_;
    Mode mode_ = Mode::approve;
    std::vector<ApprovalPrompt> asked_;
    std::deque<std::shared_ptr<Held>> held_;
    size_t withdrawn_ = 0;
};

// The store's share list holding one share, "Projects" (kShareId), of `root`.
inline void store_offered_share(Store& store, const std::filesystem::path& root, bool writable,
                                ShareKind kind = ShareKind::folder) {
    Json share = Json::object();
    share["id"] = kShareId;
    share["label"] = "Projects";
    share["kind"] = std::string(share_kind_name(kind));
    share["path"] = root.string();
    share["writable"] = writable;
    Json items = Json::object();
    items["deviceShares"] = Json::array({share});
    store.store_write_area("local", items);
}

class ShareFixture : public ::testing::Test {
protected:
    ShareFixture() {
        std::filesystem::create_directories(root());
        root_ = std::filesystem::canonical(root());
        offer_share(false);
    }
    ~ShareFixture() override { shares->stop(5s); }

    std::filesystem::path root() const { return dir.path() / "share"; }

    void offer_share(bool writable, ShareKind kind = ShareKind::folder) { store_offered_share(*store, root_, writable, kind); }
    void withdraw_share() {
        Json items = Json::object();
        items["deviceShares"] = Json::array();
        store->store_write_area("local", items);
    }

    // A session listed and, when granted, holding a live grant.
    std::shared_ptr<ShareSession> add_session(bool granted, const std::string& id = kSessionId,
                                              const std::string& consumer = "Laptop") {
        auto s = std::make_shared<ShareSession>(runtime.executor(), id, kShareId, consumer, "Projects", root_, connection,
                                                granted);
        shares->sessions.with([&](ShareSessionList& l) { l.push_back(s); });
        if (granted) grant_record(shares->grants, *s, now());
        s->channel.with([&](std::shared_ptr<ShareChannel>& c) { c = channel; });
        return s;
    }

    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(clock_mutex_);
        return now_;
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(clock_mutex_);
        now_ += d;
    }

    // Serves one message to the end.
    void serve(const std::shared_ptr<ShareSession>& s, std::string message) {
        asio::co_spawn(asio::make_strand(runtime.context()), share_request_serve(*shares, s, channel, std::move(message)),
                       asio::use_future)
            .get();
    }
    // Serves one request and returns the one reply it sent.
    FsrpcFrame ask_frame(const std::shared_ptr<ShareSession>& s, const FsrpcFrame& request) {
        const size_t before = channel->sent_count();
        serve(s, rpc_frame_encode(request));
        auto frames = channel->frames();
        EXPECT_EQ(frames.size(), before + 1) << "exactly one reply";
        return frames.empty() ? FsrpcFrame{} : frames.back();
    }
    FsrpcFrame ask(const std::shared_ptr<ShareSession>& s, FsrpcKind kind, const Json& body, uint32_t id = 7) {
        return ask_frame(s, rpc_frame_new(id, kind, body));
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::vector<Json> events_of(const std::string& type) {
        std::lock_guard lock(events_mutex_);
        std::vector<Json> out;
        for (const auto& e : events_)
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }

    TempDir dir;
    std::filesystem::path root_;
    Runtime runtime{2};
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    ScriptedApprover approver{runtime.executor()};
    mutable std::mutex clock_mutex_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::mutex events_mutex_;
    std::vector<Json> events_;
    SharesTimings timings = [] {
        SharesTimings t;
        t.refuse_close = std::chrono::milliseconds(300);
        return t;
    }();
    std::unique_ptr<Shares> shares = std::make_unique<Shares>(
        runtime, *store,
        [this](Json e) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(std::move(e));
        },
        approver.asker(), timings, [this] { return now(); });
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>(runtime.executor());
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
};

// The JSON body of a reply.
inline Json body_of(const FsrpcFrame& f) { return parse_json(f.payload).value(); }

inline std::string error_code(const FsrpcFrame& f) {
    if (f.kind != FsrpcKind::Error) return "<kind " + std::to_string(static_cast<int>(f.kind)) + ">";
    return body_of(f)["code"].get<std::string>();
}
inline std::string error_message(const FsrpcFrame& f) {
    if (f.kind != FsrpcKind::Error) return "<kind " + std::to_string(static_cast<int>(f.kind)) + ">";
    return body_of(f)["message"].get<std::string>();
}

}  // namespace velmora::testing
