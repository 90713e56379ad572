// The TLS client settings of the encrypted DNS upstream: TLS 1.2 or later, the peer verified
// against the system's roots plus the PEM files named by TAVRO_DOT_CA (for a private resolver).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace tavro::dns {

// Files that cannot be loaded are logged and skipped: verification stays on either way.
std::shared_ptr<boost::asio::ssl::context> NewDoTTlsContext(
    const std::vector<std::string>& extraCaFiles);
// The same with the files of the setting.
std::shared_ptr<boost::asio::ssl::context> NewDoTTlsContext();

}  // namespace tavro::dns
