#include "shell/store/keychain_writes.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/log.hpp"
#include "shell/store/secret_vault.hpp"
#include "shell/store/store.hpp"

namespace velmora {

using Clock = std::chrono::steady_clock;

struct KeychainWrites::Shared {
    struct Job {
        std::string name;
        std::string text;
        uint64_t seq = 0;
        Clock::time_point asked;
    };
    // The last write asked of one name.
    struct Last {
        std::string text;
        uint64_t seq = 0;
        State state = State::pending;
        bool late = false;  // a save stopped waiting for it
    };

    std::shared_ptr<SecretVault> vault;
    std::chrono::milliseconds limit;
    mutable std::mutex mutex;
    std::condition_variable done;
    std::deque<Job> queue;
    std::optional<Clock::time_point> running_asked;  // when the write in hand was asked
    bool working = false;                            // a thread is taking writes off the queue
    uint64_t next_seq = 1;
    uint64_t done_seq = 0;  // every write up to this one is done: they are made in order
    std::unordered_map<std::string, Last> last;
    std::weak_ptr<WriterSignal> signal;

    // The thread's body: writes until the queue is empty. Runs without the lock while the
    // keychain is called; the thread holds this state, so a hung call outlives no one's memory.
    static void work(std::shared_ptr<Shared> self) {
        std::unique_lock lock(self->mutex);
        while (!self->queue.empty()) {
            Job job = std::move(self->queue.front());
            self->queue.pop_front();
            self->running_asked = job.asked;
            lock.unlock();
            bool stored = false;
            try {
                if (self->vault) stored = static_cast<bool>(self->vault->set(job.name, job.text));
            } catch (...) {
                // A failed write, like a refusal: nothing may end this thread early.
            }
            lock.lock();
            self->running_asked.reset();
            self->done_seq = job.seq;
            bool wake = false;
            if (auto it = self->last.find(job.name); it != self->last.end() && it->second.seq == job.seq) {
                it->second.state = stored ? State::stored : State::failed;
                wake = stored && it->second.late;
            }
            std::shared_ptr<WriterSignal> signal = wake ? self->signal.lock() : nullptr;
            lock.unlock();
            self->done.notify_all();
            if (signal) signal->notify();
            lock.lock();
        }
        self->working = false;
    }
};

KeychainWrites::KeychainWrites(std::shared_ptr<SecretVault> vault, std::chrono::milliseconds limit)
    : shared_(std::make_shared<Shared>()) {
    shared_->vault = std::move(vault);
    shared_->limit = limit;
}

KeychainWrites::~KeychainWrites() = default;

void KeychainWrites::request(const std::string& name, const std::string& text) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (auto it = s.last.find(name); it != s.last.end() && it->second.text == text && it->second.state != State::failed)
        return;
    const uint64_t seq = s.next_seq++;
    s.last[name] = Shared::Last{text, seq, State::pending, false};
    s.queue.push_back(Shared::Job{name, text, seq, Clock::now()});
    if (s.working) return;
    try {
        std::thread(Shared::work, shared_).detach();
        s.working = true;
    } catch (const std::system_error& e) {
        // No thread, no write: the job fails as a refusing keychain's would.
        log_event("store", "could not start the keychain's writer: {}", e.what());
        s.queue.pop_back();
        s.done_seq = seq;
        s.last[name].state = State::failed;
    }
}

bool KeychainWrites::wait() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    const uint64_t target = s.next_seq - 1;
    if (s.done_seq >= target) return true;
    Clock::time_point oldest = Clock::now();
    if (s.running_asked) oldest = std::min(oldest, *s.running_asked);
    if (!s.queue.empty()) oldest = std::min(oldest, s.queue.front().asked);
    if (s.done.wait_until(lock, oldest + s.limit, [&] { return s.done_seq >= target; })) return true;
    for (auto& [name, last] : s.last)
        if (last.state == State::pending) last.late = true;
    return false;
}

std::optional<KeychainWrites::State> KeychainWrites::outcome(const std::string& name, const std::string& text) const {
    const Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    auto it = s.last.find(name);
    if (it == s.last.end() || it->second.text != text) return std::nullopt;
    return it->second.state;
}

bool KeychainWrites::knows(const std::string& name) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->last.count(name) > 0;
}

void KeychainWrites::forget(const std::string& name) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (auto it = s.last.find(name); it != s.last.end() && it->second.state != State::pending) s.last.erase(it);
}

std::chrono::milliseconds KeychainWrites::limit() const { return shared_->limit; }

void KeychainWrites::wake_on_late_success(std::weak_ptr<WriterSignal> signal) {
    std::lock_guard lock(shared_->mutex);
    shared_->signal = std::move(signal);
}

}  // namespace velmora
