#pragma once
// The program's own operations of the test hook (test builds only; elsewhere they are never
// reached): the tray menu, closing a window, a brain message on a port, and page requests to a
// tab with the test's own timing, running one tool by name, answering the system-action gate, and
// the message dialogs on screen and their buttons.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
class MessageDialogs;
using SystemActionGate = std::function<Task<std::optional<std::string>>(Json action, Json settings)>;

struct CommandContext;
class Desktop;
class Runtime;
class WebShell;
struct AppState;
struct Browser;

struct TestOpsDeps {
    WebShell& shell;
    Desktop& desktop;
    AppState& state;
    Browser& browser;  // the page requests to a tab by its id
    CommandContext& commands;
    Runtime& runtime;
    std::shared_ptr<Brain> brain;  // its tools run through the tool executor
    // What the program's system-action gate asks first; the hook may set it.
    SystemActionGate& system_gate;
    MessageDialogs& dialogs;  // answered as a person would
};

void add_program_test_ops(const TestOpsDeps& deps);

}  // namespace velmora
