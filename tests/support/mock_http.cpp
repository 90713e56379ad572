/*
 * Runs a blocking HTTP server on Beast for tests and builds the certificates its TLS mode can use.
 * An accept thread hands each connection to a worker thread, which does the optional handshake,
 * reads one request, records it, asks the handler for the response and writes it. Handler, request
 * list and worker list are shared under one mutex. Stop ends the accept thread first and then
 * waits for the workers, so a handler must return for Stop to finish.
 */
#include "support/mock_http.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // above 127 can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string MockRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return {};
}

bool MockRequest::HasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return true;
    }
    return false;
}

// The mutex guards handler, requests and workers. The acceptor and TLS context are set up before
// the accept thread starts, so the threads use them without it.
struct MockHttpServer::Impl {
    // Never run: the sockets only need it as their context, since the calls on them here are
    // synchronous.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    mutable std::mutex mu;
    Handler handler;
    std::vector<MockRequest> requests;
    std::vector<std::thread> workers;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    // A template so that the same exchange works on a bare socket and on a TLS stream.
    template <class Stream>
    void serve(Stream& stream) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(stream, buf, req, ec);
        if (ec) return;
        MockRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) {
            r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        r.body = req.body();
        Handler h;
        {
            std::lock_guard lk(mu);
            // Recorded before the handler runs, so a client that has its answer can rely on
            // finding the request in Requests().
            requests.push_back(r);
            // The handler is copied and called outside the lock, which lets it call Requests,
            // Count or SetHandler on this server without deadlock.
            h = handler;
        }
        MockResponse out = h ? h(r) : MockResponse{404, "{}"};
        // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
        http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
        res.set(http::field::content_type, out.contentType);
        res.set(http::field::connection, "close");
        // Setting replaces a field of the same name: an extra "Content-Type" overrides
        // contentType, and of two equal names the last one stays.
        for (const auto& [name, value] : out.headers) res.set(name, value);
        res.body() = out.body;
        // Derives Content-Length from the body, so it has to come after the body is assigned.
        res.prepare_payload();
        http::write(stream, res, ec);
    }

    void handle(tcp::socket sock) {
        timeval tv{5, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        beast::error_code ec;
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A client that rejects the certificate ends here, so its connection leaves no entry
            // in the request list.
            if (ec) return;
            serve(stream);
            stream.shutdown(ec);
        } else {
            serve(sock);
            sock.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    void acceptLoop() {
        while (!stopping) {
            beast::error_code ec;
            tcp::socket sock(io);
            acceptor.accept(sock, ec);
            // The second test discards the connection Stop makes to wake this accept.
            if (ec || stopping) return;
            std::lock_guard lk(mu);
            // The thread is kept rather than detached so that Stop can join it. One slow handler
            // does not hold up other connections.
            workers.emplace_back([this, s = std::move(sock)]() mutable { handle(std::move(s)); });
        }
    }
};

MockHttpServer::MockHttpServer(Handler handler, std::string certPem, std::string keyPem)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Without a certificate the context stays null, and that null is what handle and Url take to
    // mean plain HTTP.
    if (!certPem.empty()) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(certPem));
        impl_->tls->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    }
    // Port 0 asks for any free port. The setup calls take no error code, so bad PEM or a failed
    // bind throws before a thread exists.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

MockHttpServer::~MockHttpServer() {
    Stop();
}

std::string MockHttpServer::Url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<MockRequest> MockHttpServer::Requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

size_t MockHttpServer::Count(std::string_view target) const {
    std::lock_guard lk(impl_->mu);
    size_t n = 0;
    // Compares the whole target, query included: "/a" does not count a request for "/a?x=1".
    for (const auto& r : impl_->requests) n += r.target == target;
    return n;
}

// Applies to requests recorded from now on; one already past that point keeps the handler it
// copied.
void MockHttpServer::SetHandler(Handler handler) {
    std::lock_guard lk(impl_->mu);
    impl_->handler = std::move(handler);
}

void MockHttpServer::Stop() {
    // Makes repeated calls harmless, such as the destructor's after a test stopped the server
    // itself.
    if (impl_->stopping.exchange(true)) return;
    // Wake the blocking accept with a connection of our own, then close.
    {
        beast::error_code ec;
        tcp::socket poke(impl_->io);
        poke.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
            ec);
    }
    // Joined before the workers are collected, so no new worker can be added after the swap.
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(impl_->mu);
        // Moved out so the joins happen without the lock; a worker needs it in serve, and joining
        // while holding it would deadlock.
        workers.swap(impl_->workers);
    }
    for (auto& t : workers) {
        if (t.joinable()) t.join();
    }
}

const TestPki& GetTestPki() {
    // Initialised once even with concurrent callers. If the lambda throws, the next call tries
    // again.
    static const TestPki pki = [] {
        TestPki p;
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tavro-pki-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        p.dir = tmpl;
        const std::string d = p.dir;
        auto run = [](const std::string& cmd) {
            if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
                throw std::runtime_error("openssl failed: " + cmd);
            }
        };
        // The temporary stream closes at the end of the statement, so the file is complete before
        // openssl reads it.
        std::ofstream(d + "/ext.cnf")
            << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "extendedKeyUsage=serverAuth\n";
        for (std::string name : {"a", "b"}) {
            std::string ca = d + "/ca-" + name, srv = d + "/srv-" + name;
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                ca + ".key -out " + ca + ".pem -days 30 -subj /CN=tavro-test-root-" + name +
                " -addext basicConstraints=critical,CA:TRUE,pathlen:2"
                " -addext keyUsage=critical,keyCertSign,cRLSign");
            run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + srv +
                ".key -out " + srv + ".csr -subj /CN=127.0.0.1");
            run("openssl x509 -req -in " + srv + ".csr -CA " + ca + ".pem -CAkey " + ca +
                ".key -CAcreateserial -out " + srv + ".pem -days 30 -extfile " + d + "/ext.cnf");
        }
        p.caFile = d + "/ca-a.pem";
        p.otherCaFile = d + "/ca-b.pem";
        p.caPem = slurp(p.caFile);
        p.serverCertPem = slurp(d + "/srv-a.pem");
        p.serverKeyPem = slurp(d + "/srv-a.key");
        p.otherCaPem = slurp(p.otherCaFile);
        p.otherCertPem = slurp(d + "/srv-b.pem");
        p.otherKeyPem = slurp(d + "/srv-b.key");
        return p;
    }();
    return pki;
}

}  // namespace tavro::test
