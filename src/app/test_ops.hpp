#pragma once
// The program's own operations of the test hook (test builds only; elsewhere they are never
// reached): the tray menu, closing a window, a brain message on a port, and page requests to a
// tab with the test's own timing.
namespace velmora {

struct CommandContext;
class Desktop;
class Runtime;
class WebShell;
struct AppState;

struct TestOpsDeps {
    WebShell& shell;
    Desktop& desktop;
    AppState& state;
    CommandContext& commands;
    Runtime& runtime;
};

void add_program_test_ops(const TestOpsDeps& deps);

}  // namespace velmora
