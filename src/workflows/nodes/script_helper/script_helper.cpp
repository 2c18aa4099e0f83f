// The program that evaluates the workflows' scripts, apart from the main program so that a
// script that loops forever or eats memory can only ever take this process down.
//
//   ai-velmora-script --time-limit SECONDS --memory-cap BYTES
//
// It talks in lines of compact JSON on its standard streams. At start it answers
// {"ready":true} once the limits are in force (or {"ready":false,"error":...} and ends). Then,
// for each request {"id":N,"scripts":[TEXT,...]} it evaluates the texts in order in one fresh
// context and answers one line:
//   {"id":N,"ok":true,"type":"string","text":...,"truthy":B}  (type also "boolean", "number", ...)
//   {"id":N,"ok":false,"stage":K,"error":TEXT,"timedOut":B}   (script K threw or ran too long)
// An answer with "ending":true is the last: the helper ends after it (it ran out of memory).
// An answer may carry "heap":BYTES, what the engine's heap held after a full collection that
// followed the evaluation; the program starts a fresh helper when that stays high.
// A request that cannot be read is answered {"id":null,"ok":false,"error":...}.
//
// The limits: the engine's execution time limit for each script, and an address-space cap. A
// script that allocates one big buffer past the cap gets the engine's "Out of memory" error; a
// heap that grows past it makes the engine abort, and the helper then ends with the exit status
// 3 (kOutOfMemoryExit), which the program reports as the memory cap.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

// Exported by the engine without a public header.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
}
namespace WTF {
// Gives the engine's allocator's free memory back to the system.
void releaseFastMallocFreeMemory();
}

namespace {

using Json = nlohmann::ordered_json;

// The exit status of a helper that ran out of memory in the middle of a script.
constexpr int kOutOfMemoryExit = 3;

struct Options {
    double time_limit = 5;
    unsigned long long memory_cap = 512ull << 20;
};

bool parse_options(int argc, char** argv, Options& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        errno = 0;
        if (a == "--time-limit") {
            out.time_limit = std::strtod(argv[++i], &end);
            if (errno || *end || !(out.time_limit > 0)) return false;
        } else if (a == "--memory-cap") {
            out.memory_cap = std::strtoull(argv[++i], &end, 10);
            if (errno || *end || out.memory_cap == 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-8 to the engine's UTF-16. The texts come out of a JSON parser, so they are valid UTF-8;
// NUL characters are kept (the engine's C-string constructor would stop at the first).
std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t c = 0xFFFD;
        size_t n = 1;
        if (b < 0x80) c = b;
        else if ((b >> 5) == 0x6 && i + 1 < s.size()) c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
        else if ((b >> 4) == 0xE && i + 2 < s.size())
            c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
        else if ((b >> 3) == 0x1E && i + 3 < s.size())
            c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), n = 4;
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// The engine's UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string to_utf8(JSStringRef s) {
    const JSChar* chars = JSStringGetCharactersPtr(s);
    const size_t n = JSStringGetLength(s);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = chars[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string value_text(JSContextRef ctx, JSValueRef value) {
    JSValueRef ignored = nullptr;
    JSStringRef s = JSValueToStringCopy(ctx, value, &ignored);
    if (!s) return "Unknown error";
    std::string out = to_utf8(s);
    JSStringRelease(s);
    return out;
}

const char* type_name(JSType type) {
    switch (type) {
        case kJSTypeUndefined: return "undefined";
        case kJSTypeNull: return "null";
        case kJSTypeBoolean: return "boolean";
        case kJSTypeNumber: return "number";
        case kJSTypeString: return "string";
        case kJSTypeSymbol: return "symbol";
        default: return "object";
    }
}

void answer(const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) std::exit(1);
}

// Set by the engine's watchdog when a script ran past the time limit; the script then ends
// with an exception that no catch block of the script can take.
std::atomic<bool> g_timed_out{false};

bool on_time_limit(JSContextRef, void*) {
    g_timed_out = true;
    return true;
}

// Fresh contexts, one made ahead. Making a context (the global object and all its built-ins)
// costs more than a small evaluation, so the next one is made right after an answer went out,
// while the program reads it, rather than when the next request comes. A context serves one
// evaluation only.
class FreshContexts {
public:
    explicit FreshContexts(double time_limit) : group_(JSContextGroupCreate()) {
        JSContextGroupSetExecutionTimeLimit(group_, time_limit, on_time_limit, nullptr);
        next_ = JSGlobalContextCreateInGroup(group_, nullptr);
    }

    JSGlobalContextRef take() {
        if (!next_) next_ = JSGlobalContextCreateInGroup(group_, nullptr);
        return std::exchange(next_, nullptr);
    }
    // The used context goes and the next one is made.
    void refill(JSGlobalContextRef used) {
        JSGlobalContextRelease(used);
        if (!next_) next_ = JSGlobalContextCreateInGroup(group_, nullptr);
    }
    // A context taken but not used for an evaluation.
    void put_back(JSGlobalContextRef unused) {
        if (next_) JSGlobalContextRelease(std::exchange(next_, unused));
        else next_ = unused;
    }

private:
    JSContextGroupRef group_;
    JSGlobalContextRef next_ = nullptr;
};

Json evaluate(JSGlobalContextRef ctx, const Json& id, const Json& scripts) {
    Json out{{"id", id}};
    JSValueRef value = JSValueMakeUndefined(ctx);
    size_t stage = 0;
    for (const Json& script : scripts) {
        const std::u16string source = script.is_string() ? to_utf16(script.get_ref<const std::string&>()) : u"";
        JSStringRef text = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(source.data()), source.size());
        JSValueRef exception = nullptr;
        g_timed_out = false;
        value = JSEvaluateScript(ctx, text, nullptr, nullptr, 1, &exception);
        JSStringRelease(text);
        if (exception || !value) {
            out["ok"] = false;
            out["stage"] = stage;
            out["error"] = exception ? value_text(ctx, exception) : "The script failed.";
            out["timedOut"] = g_timed_out.load();
            return out;
        }
        ++stage;
    }
    const JSType type = JSValueGetType(ctx, value);
    out["ok"] = true;
    out["type"] = type_name(type);
    if (type == kJSTypeString) out["text"] = value_text(ctx, value);
    out["truthy"] = JSValueToBoolean(ctx, value);
    return out;
}

// Lines of standard input, read in large blocks (a stream read by character would cost more than
// a small evaluation).
class LineInput {
public:
    bool next(std::string& line) {
        for (;;) {
            const size_t nl = buffer_.find('\n', start_);
            if (nl != std::string::npos) {
                line.assign(buffer_, start_, nl - start_);
                start_ = nl + 1;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[64 * 1024];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    std::string buffer_;
    size_t start_ = 0;
};

// The process's size: its address space and what of it is resident, in bytes; zeros when
// /proc/self/statm cannot be read. Only calls that a signal handler may make.
struct ProcessSize {
    unsigned long long address_space = 0;
    unsigned long long resident = 0;
};

// Opened once and read again from its start for each measure: it is taken after every
// evaluation, where opening the file anew would cost more than a small script.
int g_statm = -1;

ProcessSize process_size() {
    ProcessSize size;
    const bool kept = g_statm >= 0;
    const int fd = kept ? g_statm : ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return size;
    char text[128];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (!kept) ::close(fd);
    unsigned long long fields[2] = {0, 0};
    ssize_t i = 0;
    for (unsigned long long& field : fields) {
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) field = field * 10 + (text[i] - '0');
        ++i;  // the space between
    }
    const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    return {fields[0] * page, fields[1] * page};
}

unsigned long long address_space_size() { return process_size().address_space; }

// The process's size after the last collection, which the cap counts from, and the cap.
std::atomic<unsigned long long> g_cap_base{0};
std::atomic<unsigned long long> g_resident_base{0};
unsigned long long g_memory_cap = 0;

unsigned long long beyond(unsigned long long now, unsigned long long base) { return now > base ? now - base : 0; }

unsigned long long in_use_beyond_base() { return beyond(address_space_size(), g_cap_base.load()); }

// How much the process grew since the last collection: in address space, or in resident memory
// where the allocators took again address space they had kept.
unsigned long long growth_since_collection() {
    const ProcessSize now = process_size();
    return std::max(beyond(now.address_space, g_cap_base.load()), beyond(now.resident, g_resident_base.load()));
}

// The cap counts from what is in use now, so that address space the allocators keep after a
// collection, without using it, does not count against the next evaluation.
bool cap_from_here() {
    const ProcessSize size = process_size();
    const unsigned long long base = size.address_space;
    // The soft limit only: a hard limit, once lowered, cannot be raised again.
    rlimit limit{};
    if (base == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = base + g_memory_cap;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
    g_cap_base = base;
    g_resident_base = size.resident;
    return true;
}

// Refused memory, the engine aborts or traps, depending on where the allocation failed. What it
// grows by doubling asks, when it fails, for about as much as it already holds, so a crash with
// more than half the cap in use is taken for the cap; any other crash stays what it was.
void on_crash(int sig) {
    if (in_use_beyond_base() > g_memory_cap / 2) ::_exit(kOutOfMemoryExit);
    ::raise(sig);
}

void report_memory_crashes() {
    struct sigaction action {};
    action.sa_handler = on_crash;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGABRT, SIGILL, SIGTRAP}) ::sigaction(sig, &action, nullptr);
}

// Conservative stack scanning would keep alive whatever an evaluation left in the stack below
// the caller's frame; cleared, the collection frees it.
[[gnu::noinline]] void clear_stack_below() {
    volatile char scratch[64 * 1024];
    for (size_t i = 0; i < sizeof scratch; ++i) scratch[i] = 0;
}

// A full collection, then what the heap holds (its cells and the memory they own, such as the
// texts of strings). The freed memory goes back to the system at once: kept by the allocator, it
// would be taken again without the process growing, and the next evaluation's growth would go
// unseen.
[[gnu::noinline]] double collect_and_measure(JSGlobalContextRef ctx) {
    clear_stack_below();
    JSSynchronousGarbageCollectForDebugging(ctx);
    WTF::releaseFastMallocFreeMemory();
    JSObjectRef stats = JSGetMemoryUsageStatistics(ctx);
    JSStringRef name = JSStringCreateWithUTF8CString("heapSize");
    JSValueRef size = stats ? JSObjectGetProperty(ctx, stats, name, nullptr) : nullptr;
    JSStringRelease(name);
    const double bytes = size ? JSValueToNumber(ctx, size, nullptr) : 0;
    return bytes > 0 ? bytes : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's caged heaps reserve tens of gigabytes of address space up front and place
    // buffers inside that reservation, where no address-space cap can reach them. Without the
    // cages every allocation takes new address space, so the cap below holds for all of them.
    // The program starts the helper with the setting; started any other way, the helper sets it
    // and runs anew, as the engine reads it only when it starts.
    if (const char* cage = std::getenv("GIGACAGE_ENABLED"); !cage || std::string_view(cage) != "0") {
        ::setenv("GIGACAGE_ENABLED", "0", 1);
        // By its own path rather than /proc/self/exe, so that it keeps its name in process lists.
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            ::execv(self, argv);
        }
        answer({{"ready", false}, {"error", std::string("Could not restart without the heap cages: ") + std::strerror(errno)}});
        return 1;
    }
    Options options;
    if (!parse_options(argc, argv, options)) {
        answer({{"ready", false}, {"error", "Usage: ai-velmora-script --time-limit SECONDS --memory-cap BYTES"}});
        return 2;
    }

    // Before the engine starts, so that the engine's own handlers, set up later, pass on what
    // they do not handle.
    g_memory_cap = options.memory_cap;
    g_statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    report_memory_crashes();
    // One arena for the C library's allocator: each arena of its own that the engine's threads
    // would take reserves 64 MB of address space, which the cap would count.
    ::mallopt(M_ARENA_MAX, 1);
    // Two markers for the engine's collections rather than one a processor (up to eight): the
    // heaps here are small, and waking seven helper threads for each collection cost more than
    // their marking saved. The engine reads the setting when it starts, below.
    ::setenv("JSC_numberOfGCMarkers", "2", 0);
    // What the engine reserves for itself (its heaps, and the stacks of the threads it starts on
    // the first evaluation) exists once a first script ran; the cap is that much plus what the
    // scripts may use.
    FreshContexts contexts(options.time_limit);
    {
        JSGlobalContextRef first = contexts.take();
        JSStringRef text = JSStringCreateWithUTF8CString("0");
        JSEvaluateScript(first, text, nullptr, nullptr, 1, nullptr);
        JSStringRelease(text);
        contexts.refill(first);
    }
    if (!cap_from_here()) {
        answer({{"ready", false}, {"error", std::string("Could not cap the memory: ") + std::strerror(errno)}});
        return 1;
    }
    answer({{"ready", true}});

    LineInput input;
    std::string line;
    while (input.next(line)) {
        Json request;
        try {
            request = Json::parse(line);
        } catch (const Json::exception& e) {
            answer({{"id", nullptr}, {"ok", false}, {"error", std::string("Unreadable request: ") + e.what()}});
            continue;
        }
        const Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
        Json scripts = Json::array();
        if (request.is_object() && request.contains("scripts") && request["scripts"].is_array())
            scripts = std::move(request["scripts"]);
        line.clear();
        line.shrink_to_fit();
        request = nullptr;
        JSGlobalContextRef ctx = contexts.take();
        Json result = evaluate(ctx, id, scripts);
        // After the engine ran out of memory this process is near its cap with the script's
        // garbage: it ends, and the program starts a fresh one for the next request.
        const bool ending = result.contains("error") && result["error"].is_string() &&
                            result["error"].get_ref<const std::string&>().find("Out of memory") != std::string::npos;
        if (ending) {
            result["ending"] = true;
            answer(result);
            std::_Exit(0);
        }
        // An evaluation that left the process an eighth of the cap larger is collected before its
        // answer, so that its garbage does not count against the next one, and the cap starts
        // again from there. Smaller ones are left to the engine's own collections: a full
        // collection costs more than a small evaluation.
        if (growth_since_collection() > options.memory_cap / 8) {
            contexts.refill(ctx);
            JSGlobalContextRef next = contexts.take();
            result["heap"] = collect_and_measure(next);
            contexts.put_back(next);
            cap_from_here();
            answer(result);
        } else {
            answer(result);
            contexts.refill(ctx);
        }
    }
    // The engine is not torn down: the process ends here and takes it along.
    std::_Exit(0);
}
