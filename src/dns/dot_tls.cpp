/*
 * Builds the TLS client context in steps: protocol floor, system roots, extra authority files,
 * then mandatory peer verification.
 */
#include "dns/dot_tls.hpp"

#include <openssl/ssl.h>

#include "core/log.hpp"
#include "core/settings.hpp"

namespace tavro::dns {

namespace asio = boost::asio;

std::shared_ptr<asio::ssl::context> NewDoTTlsContext(const std::vector<std::string>& extraCaFiles) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // tls_client negotiates the version, so the floor has to be set separately.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) log::Warn("[dot] system certificate authorities not loaded: {}", ec.message());
    for (const auto& file : extraCaFiles) {
        ctx->load_verify_file(file, ec);
        if (ec) log::Warn("[dot] certificate authority file {} not loaded: {}", file, ec.message());
    }
    // A client context does not enforce verification by default; without this line the handshake
    // would go on with a certificate from an unknown authority.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

std::shared_ptr<asio::ssl::context> NewDoTTlsContext() {
    return NewDoTTlsContext(settings::GetList(settings::kDotCa));
}

}  // namespace tavro::dns
