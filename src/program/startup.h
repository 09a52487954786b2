#pragma once
// The program's entry and start-up, and the run-event hook.
#include <string>
#include <vector>

#include "platform/app/app.h"

namespace quvo {

// Starts the program; never returns.
[[noreturn]] void run();

// True when one argument is exactly "--minimized".
bool is_minimized_launch(const std::vector<std::string>& args);

// The run-event hook: refuses an exit request without a code; on exit, stops a login child and
// tells the supervisor to shut down, without waiting.
void on_run_event(platform::App& app, platform::RunEvent& event);

}  // namespace quvo
