#pragma once
// The program's entry: builds the application on the webview shell and runs the event loop.

namespace velmora {

// Does not return while the program runs; the result is the process's exit status.
int run(int argc, char** argv);

}  // namespace velmora
