// The "speedtest" action: starts a speed test in the background and answers at once; progress
// and the outcome arrive as the "speedtest-progress" and "speedtest-complete" events. Tests run
// one at a time through the runner the service owns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "speedtest/runner.hpp"
#include "speedtest/speedtest.hpp"

namespace tavro::control {

class ActionTable;

// The events' data, keys in alphabetical order.
ojson SpeedtestProgressData(std::string_view stage, std::string_view message, int percentage,
                            double currentSpeed, bool forcedDirect);
ojson SpeedtestCompleteData(const speedtest::Result& r);

void RegisterSpeedtestHandlers(ActionTable& table, std::shared_ptr<speedtest::Runner> runner);

}  // namespace tavro::control
