/*
 * Runs a GET through net::Perform, letting acceptStatus judge the status at the first callback and
 * passing accepted chunks on to the sink.
 */
#include "rules/http_get.hpp"

#include "net/http_client.hpp"

namespace tavro::rules {

Result<long> HttpGet(const std::string& url, const HttpGetOptions& o,
                     const std::function<bool(std::string_view)>& sink) {
    net::HttpOptions opts;
    opts.total = o.total;
    opts.connect = o.connect;
    opts.keepAlive = o.keepAlive;
    opts.ipv4Only = true;
    opts.stop = o.stop;
    bool judged = false;
    bool rejected = false;
    long rejectedStatus = 0;
    auto resp = net::Perform({"GET", url, {}, {}}, opts, [&](long status, std::string_view chunk) {
        if (!judged) {
            judged = true;
            if (o.acceptStatus && !o.acceptStatus(status)) {
                rejected = true;
                rejectedStatus = status;
                return false;
            }
        }
        return sink(chunk);
    });
    // Tested before resp, because a rejection stops the transfer with the same false as a failing
    // sink; the caller gets the status rather than an error.
    if (rejected) return rejectedStatus;
    if (!resp) return failf("Get \"{}\": {}", url, resp.error().message);
    return resp->status;
}

}  // namespace tavro::rules
