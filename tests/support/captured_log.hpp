// Captures log lines for the lifetime of the object and restores the previous sink and level.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tavro::testing {

// Nested captures must end in reverse order of creation, since each one puts back the sink and
// level it found when it was built.
class CapturedLog {
  public:
    // The initializers read the current sink and level before the body replaces them, which is
    // what makes the restore possible.
    explicit CapturedLog(log::Level level = log::Level::Trace)
        : sink_(std::make_shared<Sink>()),
          previous_(log::CurrentSink()),
          previousLevel_(log::CurrentLevel()) {
        log::SetSink(sink_);
        log::SetLevel(level);
    }
    ~CapturedLog() {
        log::SetSink(previous_);
        log::SetLevel(previousLevel_);
    }

    // Returns a copy taken under the sink's lock, so a caller can walk the result while other
    // threads go on logging.
    std::vector<std::string> Lines() const {
        std::lock_guard lk(sink_->mu);
        return sink_->lines;
    }
    // Lines containing `text`.
    size_t Count(std::string_view text) const {
        auto lines = Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }
    bool Has(std::string_view text) const { return Count(text) > 0; }

  private:
    // Has its own mutex because write may run on a logging thread while a test reads the lines.
    struct Sink : log::Sink {
        void write(std::string_view line) override {
            std::lock_guard lk(mu);
            lines.emplace_back(line);
        }
        mutable std::mutex mu;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<log::Sink> previous_;
    log::Level previousLevel_;
};

}  // namespace tavro::testing
