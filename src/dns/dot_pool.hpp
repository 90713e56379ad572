// The encrypted upstream's connections: one live client shared by the queries one at a time, a
// new one made when none is left, and a clean-up that closes clients left idle too long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "dns/dot_client.hpp"

namespace tavro::dns {

struct DoTPoolOptions {
    int MaxConns = 5;
    std::chrono::milliseconds IdleTimeout{60'000};
};

class DoTPool : public std::enable_shared_from_this<DoTPool> {
  public:
    // `tls` empty: the settings' trust (system roots plus TAVRO_DOT_CA).
    static std::shared_ptr<DoTPool> New(boost::asio::any_io_executor ex, std::string server,
                                        DoTPoolOptions options,
                                        std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                        DoTClientOptions clientOptions = {});

    boost::asio::awaitable<Result<DoTAnswer>> Query(std::string name, std::uint16_t qtype,
                                                    SteadyTime deadline);
    boost::asio::awaitable<Result<Bytes>> Exchange(Bytes query, SteadyTime deadline);
    // Clients not closed.
    int ActiveConnections() const;
    void Close();

    const std::string& Server() const { return server_; }
    const DoTPoolOptions& Options() const { return options_; }

  private:
    DoTPool(boost::asio::any_io_executor ex, std::string server, DoTPoolOptions options,
            std::shared_ptr<boost::asio::ssl::context> tls, DoTClientOptions clientOptions);

    Result<std::shared_ptr<DoTClient>> getClient();
    template <class T, class Call>
    boost::asio::awaitable<Result<T>> withClient(SteadyTime deadline, Call call);
    void cleanupIdle();
    static boost::asio::awaitable<void> idleLoop(std::shared_ptr<DoTPool> self);

    boost::asio::any_io_executor ex_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::string server_;
    DoTPoolOptions options_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    DoTClientOptions clientOptions_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<DoTClient>> clients_;
    std::atomic<std::uint32_t> next_{0};
    bool closed_ = false;
    boost::asio::steady_timer tick_;  // on strand_; cancelled by Close
};

}  // namespace tavro::dns
