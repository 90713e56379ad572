#include "speedtest/runner.hpp"

#include "core/settings.hpp"

namespace tavro::speedtest {

Runner::Runner(Limits limits, std::string baseUrl)
    : limits_(limits), baseUrl_(std::move(baseUrl)) {}

Runner::~Runner() {
    Stop();
}

void Runner::Submit(std::function<void(const TestSetup& setup, bool waited)> job) {
    // Whether this test waits is known when it is asked for, not when its task gets to run: the
    // one before may have ended in between.
    bool waited = false;
    {
        std::lock_guard lk(mu_);
        waited = submitted_ > 0;
        ++submitted_;
    }
    tasks_.Spawn([this, waited, job = std::move(job)] {
        {
            std::unique_lock lk(mu_);
            // A stop lets the waiting job run at once; its test then ends with the cancellation.
            idle_.wait(lk, stop_.get_token(), [this] { return !busy_; });
            busy_ = true;
        }
        struct Release {
            Runner* r;
            ~Release() {
                {
                    std::lock_guard lk(r->mu_);
                    r->busy_ = false;
                    --r->submitted_;
                }
                r->idle_.notify_one();
            }
        } release{this};
        TestSetup setup{
            .baseUrl = baseUrl_.empty() ? settings::Get(settings::kSpeedtestUrl) : baseUrl_,
            .limits = limits_,
            .stop = stop_.get_token()};
        job(setup, waited);
    });
}

void Runner::Stop() {
    stop_.request_stop();
    tasks_.Wait();
}

}  // namespace tavro::speedtest
