// How the process ends on purpose: a fatal start-up failure, a failed command, a caught fault.
// Tests replace the ending with a recorder.
#pragma once

#include <functional>

namespace tavro::app {

// Installs `hook` in place of ending the process; returns the hook it replaced (tests restore
// it).
std::function<void(int)> ExchangeExitHook(std::function<void(int)> hook);
void ExitProcess(int status);

}  // namespace tavro::app
