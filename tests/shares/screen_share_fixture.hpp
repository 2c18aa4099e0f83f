#pragma once
// A screen share with the viewer's channel and link of the test's own: what the viewer is sent is
// recorded, the person here is a scripted approver, and the capture is a stand-in that hands
// over small frames at the pace the test sets (or fails, when told to).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shares/screen_frames.hpp"
#include "shares/screen_share.hpp"
#include "shares/share_fixture.hpp"
#include "util/json.hpp"

namespace velmora::testing {

inline constexpr const char* kScreenId = "3c1f9a2e-5b7d-4c8e-9f0a-1b2c3d4e5f60";
inline constexpr const char* kOtherScreenId = "3c1f9a2e-5b7d-4c8e-9f0a-1b2c3d4e5f61";

class FakeViewerChannel : public ScreenViewerChannel {
public:
    Task<bool> send_text(std::string text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
        co_return true;
    }
    Task<bool> send_binary(std::string bytes) override {
        std::lock_guard lock(mutex_);
        if (refuse_binary_) co_return false;
        binaries_.push_back(std::move(bytes));
        co_return true;
    }
    std::vector<Json> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& t : texts_) out.push_back(Json::parse(t));
        return out;
    }
    std::vector<std::string> raw_texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    size_t binary_count() const {
        std::lock_guard lock(mutex_);
        return binaries_.size();
    }
    void refuse_binary(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_binary_ = refuse;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> binaries_;
    bool refuse_binary_ = false;
};

// The capture back-end's stand-in: a small frame every `period` until the session stops, or a
// failure at once.
struct FakeCapture {
    std::atomic<int> runs{0};
    std::atomic<bool> fail{false};
    std::chrono::milliseconds period{10};

    ScreenCaptureRun run() {
        return [this](ScreenShares& shares, std::shared_ptr<ScreenShareSession> session,
                      std::shared_ptr<ScreenFrameQueue> frames) {
            runs.fetch_add(1);
            if (fail.load()) {
                screen_share_capture_failed(shares, session);
                return;
            }
            uint32_t number = 0;
            while (!session->stop.fired()) {
                if (frames->try_push(screen_frame_messages(number++, 4, 3, "jpeg"), WhenFull::wait) == Pushed::closed) break;
                std::this_thread::sleep_for(period);
            }
        };
    }
};

class ScreenShareFixture : public ::testing::Test {
protected:
    ~ScreenShareFixture() override { shares->stop(std::chrono::seconds(5)); }

    virtual ScreenShareTimings timings() { return {}; }

    std::shared_ptr<ScreenShares> make_shares() {
        auto notify = [this] {
            std::lock_guard lock(mutex_);
            statuses_.push_back(screen_share_session_json(*shares));
        };
        return std::make_shared<ScreenShares>(runtime, approver.asker(), notify, timings(), capture.run());
    }

    std::vector<Json> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

    Runtime runtime{2, 2};
    ScriptedApprover approver{runtime.executor()};
    FakeCapture capture;
    mutable std::mutex mutex_;
    std::vector<Json> statuses_;
    std::shared_ptr<ScreenShares> shares;  // made by the test, after its timings are known
};

}  // namespace velmora::testing
