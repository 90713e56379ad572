// Speed tests one at a time. Two tests at once would share the link and measure each other, so
// a test asked for while another runs waits for it on a task of its own (each test is bounded,
// so the wait is too). The owner's Stop cancels the running test and those waiting, and waits
// for their tasks.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/task_group.hpp"
#include "speedtest/speedtest.hpp"

namespace tavro::speedtest {

class Runner {
  public:
    // `baseUrl` empty: the endpoint setting, read at each test.
    explicit Runner(Limits limits = {}, std::string baseUrl = {});
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs `job` on a task of its own once no other job runs. `waited` is true when it had to
    // wait for another.
    void Submit(std::function<void(const TestSetup& setup, bool waited)> job);
    void Stop();

  private:
    const Limits limits_;
    const std::string baseUrl_;
    std::stop_source stop_;
    std::mutex mu_;
    std::condition_variable_any idle_;
    bool busy_ = false;
    int submitted_ = 0;  // asked for and not yet ended, under mu_
    TaskGroup tasks_;
};

}  // namespace tavro::speedtest
