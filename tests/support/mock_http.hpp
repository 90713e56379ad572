// A small HTTP/1.1 server on 127.0.0.1 for tests: plain or TLS, one request per connection,
// every request recorded. Also a throw-away PKI made with the openssl command.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::test {

struct MockRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    // First value of a header, compared without case; empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

struct MockResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra, e.g. "Location"
};

class MockHttpServer {
  public:
    using Handler = std::function<MockResponse(const MockRequest&)>;

    // With a certificate chain and key (PEM) the server speaks TLS.
    explicit MockHttpServer(Handler handler, std::string certPem = {}, std::string keyPem = {});
    ~MockHttpServer();

    int Port() const { return port_; }
    // "http(s)://127.0.0.1:<port>"
    std::string Url() const;
    std::vector<MockRequest> Requests() const;
    size_t Count(std::string_view target) const;
    void SetHandler(Handler handler);
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// Certificates for tests, made once per process: two unrelated roots, and a server certificate
// for 127.0.0.1 / localhost under each.
struct TestPki {
    std::string caPem, serverCertPem, serverKeyPem;     // root A and its server
    std::string otherCaPem, otherCertPem, otherKeyPem;  // root B and its server
    std::string dir;                                    // where the files live
    std::string caFile, otherCaFile;
};
const TestPki& GetTestPki();

}  // namespace tavro::test
