/*
 * Maps the client's fields onto the options of net::Perform and adds method and URL to its errors.
 */
#include "entry/http_client.hpp"

namespace tavro::entry {

Result<HttpResponse> HTTPClient::Do(const HttpRequest& request, std::stop_token stop) const {
    net::HttpOptions o;
    o.total = timeout;
    o.connect = connectTimeout;
    o.keepAlive = std::chrono::seconds(30);
    o.ipv4Only = true;
    o.noProxy = true;
    o.maxBody = kMaxBody;
    o.userAgent = userAgent;
    o.stop = std::move(stop);
    // The callback shares ownership of the pool, so the pool lives as long as the options do.
    if (roots) o.trustStore = [pool = roots] { return pool->NewStore(); };
    auto resp = net::Perform(request, o);
    // An oversized body keeps its bare error text.
    if (!resp && resp.error().code != net::HttpErrc::kBodyTooLarge) {
        return failWrap(fmt::format("{} {}", request.method, request.url), resp.error());
    }
    return resp;
}

}  // namespace tavro::entry
