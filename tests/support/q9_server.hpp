// Runs the Go q9 test server (tools/q9server) as a child process for interop tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tavro::test {

class Q9ServerProcess {
public:
    // Null when the server binary was not built (no Go toolchain) or did not come up; `why`
    // then says which, for the skip message.
    static std::unique_ptr<Q9ServerProcess> Start(const std::vector<std::string>& args,
                                                  std::string* why);
    ~Q9ServerProcess();

    // "127.0.0.1:PORT" of each -listen, and of the admin listener (always started).
    const std::vector<std::string>& ListenAddrs() const { return listen_; }
    std::uint16_t ListenPort(std::size_t i = 0) const;
    std::uint16_t AdminPort() const { return adminPort_; }
    // "127.0.0.1:PORT" of -bulk and -bulk-tls (empty when not asked for).
    const std::string& BulkAddr() const { return bulk_; }
    const std::string& BulkTlsAddr() const { return bulkTls_; }
    pid_t Pid() const { return child_.pid; }
    // The admin listener's JSON statistics (empty on failure).
    std::string Stats() const;

private:
    Q9ServerProcess() = default;
    Child child_;
    std::vector<std::string> listen_;
    std::uint16_t adminPort_ = 0;
    std::string bulk_, bulkTls_;
};

}  // namespace tavro::test
