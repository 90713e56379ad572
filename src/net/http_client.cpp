/*
 * Performs one HTTP request on the calling thread with libcurl and turns the outcome into a
 * response or a categorised error. Perform creates the easy handle, the header list and a Transfer
 * record; configure sets the options and passes the record to the callbacks, which collect the
 * body and status text, enforce the size cap and bind sockets. run then drives the handle until it
 * finishes or a stop is requested, and Perform reads the record to tell the failures apart. A
 * ConnectionCache passed in the options lets separate calls reuse connections, DNS answers and TLS
 * sessions.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "core/runtime.hpp"
#include "net/direct_dialer.hpp"

namespace tavro::net {
namespace {

// The value of such an error code is the CURLcode itself, so callers can compare it with libcurl's
// constants.
class CurlErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int ev) const override {
        return curl_easy_strerror(static_cast<CURLcode>(ev));
    }
};

class HttpErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "http-client"; }
    std::string message(int ev) const override {
        switch (static_cast<HttpErrc>(ev)) {
            case HttpErrc::kBodyTooLarge: return "response body too large";
            case HttpErrc::kCancelled: return "request cancelled";
            case HttpErrc::kDirectBind: return "binding to the physical interface failed";
        }
        return "http client error";
    }
};

// libcurl's global state is set up once for the whole process, before the first handle.
bool curlReady() {
    // A function-local static is initialised once even when several threads arrive together. A
    // failure is remembered too and not tried again.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// The state shared between Perform and the callbacks, which receive it as a plain pointer. It
// lives on Perform's stack and only borrows options, sink and handle, so it must stay in place
// until run has returned.
struct Transfer {
    const HttpOptions* options = nullptr;
    const BodySink* sink = nullptr;
    CURL* handle = nullptr;
    std::string body;
    std::string statusText;
    // Counts the bytes given to a sink as well as those kept in body, so the cap holds for both.
    std::size_t received = 0;
    bool tooLarge = false;
    std::optional<Error> bindError;
};

// libcurl takes a returned count other than len as a failed write and ends the transfer with
// CURLE_WRITE_ERROR.
size_t onData(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::size_t cap = t->options->maxBody;
    // A cap of 0 means no limit. With a cap of 1000 and 900 bytes received, a chunk of 200 is
    // refused whole, as 1100 is over; a chunk of exactly 100 still passes.
    if (cap != 0 && t->received + len > cap) {
        t->tooLarge = true;
        return 0;
    }
    t->received += len;
    // With a sink, body stays empty and the data goes out chunk by chunk, each with the status, so
    // the sink can treat an error page differently. A sink that returns false stops the transfer.
    if (*t->sink) {
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        return (*t->sink)(status, std::string_view(p, len)) ? len : 0;
    }
    t->body.append(p, len);
    return len;
}

// Keeps the reason phrase of the last status line (after redirects, the final one).
size_t onHeader(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found".
        // HTTP/2 has no reason phrase, and the text ends up empty.
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        std::string_view reason = sp2 == std::string_view::npos ? "" : line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
            reason.remove_suffix(1);
        }
        t->statusText = std::string(reason);
    }
    // Anything less than the full count would make libcurl abort the transfer.
    return size * n;
}

// Replaces whatever trust libcurl configured with exactly the caller's certificates.
CURLcode onSslCtx(CURL*, void* sslctx, void* user) {
    const auto* t = static_cast<const Transfer*>(user);
    X509_STORE* store = t->options->trustStore();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    // The context takes over the store reference it is given and releases it when it is freed, so
    // trustStore has to return a reference that can be given away on each call.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
    return CURLE_OK;
}

std::optional<boost::asio::ip::address> remoteOf(const curl_sockaddr& a) {
    if (a.family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
        // The socket address is in network byte order, while this overload of make_address_v4
        // expects a host-order number.
        return boost::asio::ip::make_address_v4(ntohl(in->sin_addr.s_addr));
    }
    if (a.family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &in6->sin6_addr, b.size());
        // The scope id is kept because a link-local IPv6 address is ambiguous without its
        // interface.
        return boost::asio::ip::make_address_v6(b, in6->sin6_scope_id);
    }
    return std::nullopt;
}

// Opens each connection's socket bound as a direct dial would be, before it connects.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(user);
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Only sockets for outgoing IP connections are bound; one opened for another purpose is
    // returned as it is.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        if (auto r = applyBinding(fd, a->family == AF_INET6, remoteOf(*a)); !r) {
            // libcurl learns only that no socket came back, so the reason is kept for Perform. The
            // descriptor is still ours at this point and has to be closed here.
            t->bindError = r.error();
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
    }
    return fd;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    const auto* t = static_cast<const Transfer*>(user);
    bool go = t->options->progress(static_cast<std::uint64_t>(dlnow),
                                   static_cast<std::uint64_t>(ulnow));
    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // Perform reports as a curl error and not as kCancelled.
    return go ? 0 : 1;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// request, options, headers, t and errbuf must outlive the transfer, as libcurl keeps pointers
// into several of them.
void configure(CURL* h, const HttpRequest& request, const HttpOptions& o, Transfer& t,
               curl_slist* headers, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CUSTOMREQUEST changes only the word sent. Without NOBODY libcurl would wait for a body that
    // a HEAD response never carries.
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
        // libcurl does not copy this data. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (!o.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.userAgent.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (o.ipv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    if (o.noProxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        // The pattern "*" exempts every host, so a proxy named in the environment is not used
        // either.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (o.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(o.total.count()));
    if (o.connect.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect.count()));
    }
    if (o.keepAlive.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        // libcurl reads these two in seconds, unlike the millisecond timeouts above, so keepAlive
        // must count seconds.
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, long(o.keepAlive.count()));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, long(o.keepAlive.count()));
    }
    // With 0 redirects are not followed, and the caller gets the 3xx response itself.
    if (o.maxRedirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.maxRedirects);
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.schemes.c_str());
    // Redirects are held to the same schemes as the first request, so a server cannot send the
    // client to another protocol.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, o.schemes.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (o.trustStore) {
        // Turns off libcurl's own caching of a CA store, since onSslCtx installs one for each
        // context.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    }
    if (o.direct) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    }
    if (o.connections != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, o.connections->handle());
    if (o.bufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, o.bufferSize);
    if (o.progress) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

// Drives the transfer on a multi handle of its own so that a stop request (the caller's, or the
// process's own stop) can wake the wait at once instead of at libcurl's next progress call.
// Empty when cancelled.
std::optional<CURLcode> run(CURL* h, const std::stop_token& stop, const std::stop_token& process) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    // The multi handle has a connection pool of its own, so without a ConnectionCache no
    // connection outlives this call.
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
    std::optional<CURLcode> result;
    {
        // curl_multi_wakeup may be called from another thread. The inner block ends the callbacks'
        // lifetime, waiting for one still running, before the handle is removed and the multi
        // handle freed.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        std::stop_callback wakeProcess(process, [m = multi.get()] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            // Looked at before the stop tokens, so a transfer that has finished counts as finished
            // even if a stop arrives at the same moment.
            if (running == 0) {
                int left = 0;
                CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
                // The message is not valid after the handle is removed, so the result is copied
                // out here.
                result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result
                                                                    : CURLE_FAILED_INIT;
                break;
            }
            if (stop.stop_requested() || process.stop_requested()) break;
            // A wakeup sent between the stop check and this call is not lost: it makes the poll
            // return at once. Without any event the wait lasts at most 1000 ms.
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

}  // namespace

// If libcurl or the share cannot be set up, share_ stays null and the object can still be
// destroyed. No lock callbacks are installed, so one cache must not serve transfers on two threads
// at once.
ConnectionCache::ConnectionCache() {
    if (!curlReady()) return;
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionCache::~ConnectionCache() {
    if (share_ != nullptr) curl_share_cleanup(share_);
}

// Error categories are compared by address, so one instance has to serve the whole process.
const std::error_category& CurlCategory() {
    static const CurlErrorCategory cat;
    return cat;
}

const std::error_category& HttpCategory() {
    static const HttpErrorCategory cat;
    return cat;
}

std::error_code make_error_code(HttpErrc e) {
    return {static_cast<int>(e), HttpCategory()};
}

// Any HTTP status, 404 included, is a successful result; errors are for transfers that did not
// complete. Both stop tokens are checked before any work, and run watches them from then on.
Result<HttpResponse> Perform(const HttpRequest& request, const HttpOptions& options,
                             const BodySink& sink) {
    auto own = [](HttpErrc e) {
        std::error_code ec = make_error_code(e);
        return std::unexpected(Error(ec.message(), ec));
    };
    const std::stop_token process = runtime::Stopping();
    if (options.stop.stop_requested() || process.stop_requested()) {
        return own(HttpErrc::kCancelled);
    }
    if (!curlReady()) return fail("curl initialisation failed");
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return fail("curl_easy_init failed");

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& line) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [name, value] : request.headers) {
        // In libcurl's header syntax "Name;" sends the header with an empty value, while "Name:"
        // would remove it.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // A large body would otherwise wait for "100 Continue" first.
    add("Expect:");

    Transfer t;
    t.options = &options;
    t.sink = &sink;
    t.handle = h.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    configure(h.get(), request, options, t, headers.get(), errbuf);

    std::optional<CURLcode> rc = run(h.get(), options.stop, process);
    if (!rc) return own(HttpErrc::kCancelled);
    HttpResponse resp;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &resp.status);

    // A sink that returns false causes the same CURLE_WRITE_ERROR, so tooLarge is what tells the
    // cap apart. The sink's refusal falls through to the general curl error below.
    if (*rc == CURLE_WRITE_ERROR && t.tooLarge) return own(HttpErrc::kBodyTooLarge);
    // bindError alone is not a failure: libcurl may have gone on to another address and succeeded.
    if (*rc != CURLE_OK && t.bindError) {
        return fail(t.bindError->message, make_error_code(HttpErrc::kDirectBind));
    }
    if (*rc != CURLE_OK) {
        // The buffer holds the more detailed text but may be empty, in which case the general
        // description of the code is used.
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(*rc);
        return fail(std::move(text), std::error_code(static_cast<int>(*rc), CurlCategory()));
    }
    resp.body = std::move(t.body);
    resp.statusText = std::move(t.statusText);
    return resp;
}

}  // namespace tavro::net
