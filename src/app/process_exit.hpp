// How the process ends on purpose: a fatal start-up failure, a failed command, a caught fault.
// Tests replace the ending with a recorder.
#pragma once

#include <functional>

namespace tavro::app {

void SetExitHook(std::function<void(int)> hook);
// Returns the hook that was installed before (tests restore it).
std::function<void(int)> ExchangeExitHook(std::function<void(int)> hook);
void ExitProcess(int status);

}  // namespace tavro::app
