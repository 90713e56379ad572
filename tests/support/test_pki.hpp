// A throw-away certificate authority and a server certificate for one domain, made at test time,
// so TLS peers (the q9 test server, DNS-over-TLS hosts) need no stored keys.
#pragma once

#include <filesystem>
#include <string>

namespace tavro::test {

struct TestPki {
    std::string caFile;    // PEM certificate of the CA (what a client trusts)
    std::string certFile;  // PEM server certificate for the domain, signed by the CA
    std::string keyFile;   // PEM private key of the server certificate
    std::string caPem;
};

// Writes ca.pem, cert.pem and key.pem into `dir`. A domain that is an IP address is named in
// the certificate as an address. Aborts the test run on an OpenSSL failure.
TestPki MakeTestPki(const std::filesystem::path& dir, const std::string& domain);

}  // namespace tavro::test
