#pragma once
// Test-only automation socket, compiled in only when the build sets VELMORA_TEST_HOOK (release
// builds never do). Whole-program tests drive the real program through it: run a script in a
// named web view (promises awaited) and answer its JSON result, or save a PNG of a window.
// The socket path comes from VELMORA_TEST_HOOK_SOCKET; the socket is made with mode 0600.
#include <functional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class WebShell;

// A further operation of the hook, for a module's own test needs: {"op": name, ...} reaches fn
// on the GTK thread and its result is the answer. Does nothing in builds without the hook.
using TestHookOp = std::function<Result<Json>(const Json& request)>;
void add_test_hook_op(std::string name, TestHookOp fn);
// The same for an operation that answers later: fn gets the request and a reply to call once, on
// the GTK thread.
using TestHookReply = std::function<void(Result<Json>)>;
using AsyncTestHookOp = std::function<void(const Json& request, TestHookReply reply)>;
void add_async_test_hook_op(std::string name, AsyncTestHookOp fn);

// Starts listening when the build has the hook and the environment names a socket; otherwise
// does nothing. `quit` asks the program to exit as the tray's Quit would.
void start_test_hook(WebShell& shell, std::function<void()> quit);

}  // namespace velmora
