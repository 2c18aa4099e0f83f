#include "local_engine/model_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// 0 or the errno of the first failed write.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// A part file of an earlier attempt: its length and its bytes fed to `hash`; 0 when there is
// none to continue (or it cannot be read, which then starts over).
uint64_t hash_existing_part(const std::filesystem::path& part, Sha256& hash) {
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buffer(size_t{1} << 20);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            hash = Sha256();
            return 0;
        }
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return total;
}

// "bytes N-M/T" starting at exactly `offset`.
bool range_starts_at(const std::optional<std::string>& content_range, uint64_t offset) {
    if (!content_range) return false;
    const std::string expected = "bytes " + std::to_string(offset) + "-";
    return trim_unicode(*content_range).starts_with(expected);
}

enum class Outcome { done, failed, gave_way };

struct Attempt {
    Outcome outcome = Outcome::done;
    std::string message;
    bool keep_part = false;
};

Attempt failed(std::string message, bool keep_part) { return {Outcome::failed, std::move(message), keep_part}; }

// Sets the progress while this download still owns the status.
Task<void> publish_progress(std::shared_ptr<LocalEngineState> state, const LocalModel& model, uint64_t generation,
                            uint64_t written) {
    {
        auto guard = co_await state->lock.lock();
        EngineFields& f = state->fields;
        if (f.generation == generation && f.status.is(EngineStatus::State::downloading)) {
            f.status.got = written;
            f.status.total = std::max(model.size, written);
        }
    }
    co_await emit_llama_status(*state);
}

// One GET of the whole file or of its rest, into the part file. `resume`: a part file of an
// earlier attempt may be continued.
Task<Attempt> fetch_into_part(std::shared_ptr<LocalEngineState> state, const LocalModel& model, uint64_t generation,
                              const std::shared_ptr<DownloadClaim>& claim, bool resume, bool& resumed) {
    const EngineOptions& opt = state->options;
    const auto part = model_part_path(state->models_dir, model);
    Sha256 hash;
    uint64_t offset = 0;
    resumed = false;
    if (resume) {
        auto hash_part = [&] { return hash_existing_part(part, hash); };
        offset = co_await run_blocking(state->runtime.blocking_pool(), hash_part);
    }

    HttpClient::Options client_options = opt.http;
    client_options.connect_timeout = opt.download_connect_timeout;
    auto client = HttpClient::create(client_options);
    if (!client) co_return failed("builder error", false);

    bool truncate = true;
    std::optional<HttpResponse> response;
    for (int tries = 0; tries < 2 && !response; ++tries) {
        HttpRequest request;
        request.url = model.url;
        request.follow_redirects = true;
        request.redirects_stay_https = true;
        request.identity_encoding = true;
        if (offset > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
        HttpFailure kind = HttpFailure::none;
        // A host that takes the request and never answers is given up on like one that cannot
        // be reached; a stop or a newer download ends the wait at once.
        auto head = co_await ((*client)->send_classified(std::move(request), kind) || claim->give_way.wait() ||
                              sleep_for(opt.download_head_timeout));
        if (head.index() == 1) co_return Attempt{Outcome::gave_way, {}, true};
        if (head.index() == 2)
            co_return failed("download failed: " + http_failure_description(HttpFailure::sending, model.url), false);
        auto& sent = std::get<0>(head);
        if (!sent) co_return failed("download failed: " + http_failure_description(kind, model.url), false);
        const int status = sent->status();
        if (offset > 0) {
            if (status == 206 && range_starts_at(sent->header("content-range"), offset)) {
                truncate = false;
                resumed = true;
            } else if (status == 200) {
                // The whole file after all: it starts over from its first byte.
                hash = Sha256();
                offset = 0;
            } else if (status == 416 || status == 206) {
                hash = Sha256();
                offset = 0;
                continue;
            }
        }
        if (status >= 400 && status <= 599)
            co_return failed("download failed: " + http_status_description(status, sent->url()), status >= 500);
        response.emplace(std::move(*sent));
    }
    if (!response) co_return failed("download failed: " + http_failure_description(HttpFailure::sending, model.url), true);

    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0666);
    if (fd < 0) co_return failed("could not write the model file: " + os_error_text(errno), false);
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() {
            if (fd >= 0) ::close(fd);
        }
    } file{fd};

    uint64_t written = offset;
    auto last_publication = Clock::now() - std::chrono::seconds(1);
    for (;;) {
        auto next = co_await (response->next_chunk() || claim->give_way.wait() || sleep_for(opt.chunk_wait));
        if (next.index() == 1) co_return Attempt{Outcome::gave_way, {}, true};
        if (next.index() == 2) co_return failed("download stalled — check the connection and try again", true);
        auto& chunk = std::get<0>(next);
        if (!chunk) co_return failed("download interrupted: error decoding response body", true);
        if (!*chunk) break;
        if (claim->give_way.fired()) co_return Attempt{Outcome::gave_way, {}, true};
        const std::string& bytes = **chunk;
        // The model list says how large the file is: a longer body is not that file, and
        // nothing past that size is written.
        if (model.size > 0 && written + bytes.size() > model.size)
            co_return failed("the download is larger than the model list says, so it was discarded", false);
        auto write_chunk = [&] {
            hash.update(bytes);
            return write_all(fd, bytes);
        };
        if (const int error = co_await run_blocking(state->runtime.blocking_pool(), write_chunk); error != 0)
            co_return failed("could not write the model file: " + os_error_text(error), false);
        written += bytes.size();
        if (Clock::now() - last_publication >= opt.progress_every) {
            last_publication = Clock::now();
            co_await publish_progress(state, model, generation, written);
        }
    }
    const int closing = std::exchange(file.fd, -1);
    auto close_file = [closing] { return ::close(closing) == 0 ? 0 : errno; };
    if (const int error = co_await run_blocking(state->runtime.blocking_pool(), close_file); error != 0)
        co_return failed(os_error_text(error), false);
    if (hash.hex_digest() != ascii_lower(model.sha256))
        co_return failed("checksum mismatch — the downloaded file does not match its published sha256, so it was "
                         "discarded",
                         false);
    co_return Attempt{};
}

Task<Attempt> download_to_disk(std::shared_ptr<LocalEngineState> state, const LocalModel& model, uint64_t generation,
                               const std::shared_ptr<DownloadClaim>& claim) {
    std::error_code ec;
    std::filesystem::create_directories(state->models_dir, ec);
    if (ec) co_return failed("could not create the models folder: " + os_error_text(ec.value()), false);
    const auto part = model_part_path(state->models_dir, model);
    bool resumed = false;
    Attempt attempt = co_await fetch_into_part(state, model, generation, claim, true, resumed);
    // A part file of another file (a changed model, a corrupt piece) cannot verify: once more
    // from the first byte.
    if (attempt.outcome == Outcome::failed && resumed && attempt.message.starts_with("checksum mismatch"))
        attempt = co_await fetch_into_part(state, model, generation, claim, false, resumed);
    if (attempt.outcome != Outcome::done) {
        if (attempt.outcome == Outcome::failed && !attempt.keep_part) remove_quietly(part);
        co_return attempt;
    }
    // The old marker goes first, so no marker ever stands beside bytes it was not written for.
    remove_quietly(model_ok_path(state->models_dir, model));
    std::filesystem::rename(part, model_gguf_path(state->models_dir, model), ec);
    if (ec) co_return failed("could not finalize the download: " + os_error_text(ec.value()), true);
    const auto marker = model_ok_path(state->models_dir, model);
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : write_all(fd, ascii_lower(model.sha256));
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) co_return failed("could not record the verified download: " + os_error_text(error), true);
    co_return Attempt{};
}

}  // namespace

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string http_failure_description(HttpFailure failure, const std::string& url) {
    switch (failure) {
        case HttpFailure::setup: return "builder error";
        case HttpFailure::redirect_limit:
        case HttpFailure::redirect_refused: return "error following redirect for url (" + url + ")";
        case HttpFailure::body_cut: return "error decoding response body";
        case HttpFailure::none:
        case HttpFailure::sending: break;
    }
    return "error sending request for url (" + url + ")";
}

std::string http_status_description(int status, const std::string& url) {
    std::string text = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    text += std::to_string(status);
    if (const auto reason = http_reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
    return text + ") for url (" + url + ")";
}

Task<Result<Json>> local_download(std::shared_ptr<LocalEngineState> state, std::string model_id) {
    {
        auto guard = co_await state->lock.lock();
        EngineFields& f = state->fields;
        if (f.busy) co_return fail(std::string(kEngineBusyText));
        if (f.status.is(EngineStatus::State::running)) co_return fail("Stop the running model first, then download.");
        const LocalModel* model = find_model(f, model_id);
        if (!model) co_return fail(std::string(kModelNotInCatalogueText));
        if (!digest_is_known(model->sha256)) co_return fail(std::string(kUnknownDigestText));
        if (model_downloaded(*state, *model)) co_return llama_status_json(*state, f);
        f.busy = true;
        const uint64_t generation = ++f.generation;
        f.status = EngineStatus::downloading(model->id, 0, model->size);
        state->tasks.spawn("downloading " + model->id, download_model_task(state, *model, generation));
    }
    co_await emit_llama_status(*state);
    co_return co_await status_payload(*state);
}

Task<void> download_model_task(std::shared_ptr<LocalEngineState> state, LocalModel model, uint64_t generation) {
    auto claim = std::make_shared<DownloadClaim>(co_await asio::this_coro::executor);
    claim->generation = generation;
    struct DoneAtEnd {
        StopSignal& done;
        ~DoneAtEnd() { done.fire(); }
    } done_at_end{claim->done};
    std::shared_ptr<DownloadClaim> older;
    {
        auto guard = co_await state->lock.lock();
        auto& slot = state->fields.downloads[model.id];
        older = std::move(slot);
        slot = claim;
        if (older) older->give_way.fire();
    }
    // Two tasks never write one part file: the superseded one stops at once, whether it waits
    // for the host's answer or for a chunk.
    if (older) co_await older->done.wait();
    bool finished_by_older = false;
    if (older) {
        auto guard = co_await state->lock.lock();
        finished_by_older = model_downloaded(*state, model);
    }
    Attempt attempt;
    if (!finished_by_older) attempt = co_await download_to_disk(state, model, generation, claim);
    {
        auto guard = co_await state->lock.lock();
        EngineFields& f = state->fields;
        if (auto it = f.downloads.find(model.id); it != f.downloads.end() && it->second == claim) f.downloads.erase(it);
        if (f.generation == generation && attempt.outcome != Outcome::gave_way) {
            f.busy = false;
            f.status = attempt.outcome == Outcome::done ? EngineStatus::idle() : EngineStatus::error(model.id, attempt.message);
        }
    }
    co_await emit_llama_status(*state);
}

}  // namespace velmora
