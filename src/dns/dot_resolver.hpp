// PROXY names resolved over DNS-over-TLS through the tunnel, behind three layers: answers in
// memory, answers on disk that survive restarts, and on-disk answers up to a day past their
// expiry when the upstream cannot be reached.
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

#include "dns/answer_cache.hpp"
#include "dns/disk_cache.hpp"
#include "dns/dot_pool.hpp"
#include "dns/proxy_resolver.hpp"

namespace tavro::dns {

struct DoTResolverOptions {
    std::string Server;
    std::string CachePath;  // empty: no disk cache
    int MaxPoolConns = 5;
    std::chrono::milliseconds IdleTimeout{60'000};
    bool EnableStaleUse = true;
};

// Where Resolve found its addresses.
inline constexpr std::string_view kSourceMemory = "memory_cache";
inline constexpr std::string_view kSourceDisk = "disk_cache";
inline constexpr std::string_view kSourceStale = "stale_cache";
inline constexpr std::string_view kSourceNetwork = "dot_query";

struct Resolved {
    std::vector<std::string> answers;
    std::string source;
};

class DoTResolver : public ProxyResolver, public std::enable_shared_from_this<DoTResolver> {
  public:
    static constexpr std::chrono::seconds kSavePeriod{300};
    static constexpr std::chrono::seconds kCleanupPeriod{300};
    static constexpr std::chrono::seconds kRefreshLimit{30};

    // `tls` empty: the settings' trust (system roots plus TAVRO_DOT_CA). The disk cache file is
    // read here.
    static std::shared_ptr<DoTResolver> New(boost::asio::any_io_executor ex,
                                            DoTResolverOptions options,
                                            std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                            DoTClientOptions clientOptions = {});

    // An upstream answer without addresses (NXDOMAIN, NODATA, another failure code) comes back
    // as the upstream gave it, so the client is answered rather than left to time out; it is
    // kept in neither cache.
    boost::asio::awaitable<Result<Bytes>> Query(std::string name, std::uint16_t qtype, bool isProxy,
                                                SteadyTime deadline) override;
    boost::asio::awaitable<Result<Bytes>> Exchange(Bytes query, SteadyTime deadline) override;
    std::string GetServer() const override;

    // The addresses through the same layers, and which layer gave them.
    boost::asio::awaitable<Result<Resolved>> Resolve(std::string name, std::uint16_t qtype,
                                                     bool isProxy, SteadyTime deadline);
    Result<void> SaveCache();
    void Close();

    int ActiveConnections() const { return pool_->ActiveConnections(); }

  private:
    struct Found {
        Bytes response;
        std::vector<std::string> answers;  // empty for a memory hit until asked for
        std::string_view source;
        bool passThrough = false;  // the upstream's own answer, without addresses
    };

    DoTResolver(boost::asio::any_io_executor ex, DoTResolverOptions options,
                std::shared_ptr<DoTPool> pool);

    boost::asio::awaitable<Result<Found>> lookup(std::string name, std::uint16_t qtype,
                                                 bool isProxy, SteadyTime deadline);
    // Caches fresh upstream addresses: memory for the (clamped) TTL, disk for PROXY names.
    Result<Bytes> store(const std::string& name, std::uint16_t qtype, bool isProxy,
                        const std::vector<std::string>& answers, std::uint32_t ttl);
    void startRefresh(std::string name, std::uint16_t qtype);
    static boost::asio::awaitable<void> refresh(std::shared_ptr<DoTResolver> self, std::string name,
                                                std::uint16_t qtype, bool isProxy);
    static boost::asio::awaitable<void> cleanupLoop(std::shared_ptr<DoTResolver> self);
    static boost::asio::awaitable<void> saveLoop(std::shared_ptr<DoTResolver> self);

    boost::asio::any_io_executor ex_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    DoTResolverOptions options_;
    std::shared_ptr<DoTPool> pool_;
    AnswerCache memory_;
    std::unique_ptr<DiskCache> disk_;
    std::mutex mu_;
    std::atomic<bool> closed_{false};
    boost::asio::steady_timer cleanupTick_;  // on strand_
    boost::asio::steady_timer saveTick_;     // on strand_
};

}  // namespace tavro::dns
