/*
 * Collects certificates from a setting and from files named in an environment variable, and hands
 * them out as an OpenSSL store or a PEM text. GetCaPool builds the pool under g_mu on first use
 * and then shares it as const, so readers need no lock.
 */
#include "entry/ca_pool.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/settings.hpp"

namespace tavro::entry {
namespace {

std::mutex g_mu;
std::shared_ptr<const CaPool> g_pool;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A file that cannot be opened or parsed is reported and skipped; the pool is returned with
// whatever else was loaded.
std::shared_ptr<const CaPool> buildPool() {
    auto pool = std::make_shared<CaPool>();
    pool->AddPem(settings::Get(settings::kEntryCaCert));
    const char* extra = std::getenv("Q9_ZARUDADER_CA");
    if (extra == nullptr) return pool;
    std::string_view rest = extra;
    while (true) {
        // For "a.pem, b.pem" the first pass takes "a.pem" and leaves " b.pem", which trim cleans.
        // Without a comma, substr takes the rest and the loop ends below.
        auto comma = rest.find(',');
        std::string file(trim(rest.substr(0, comma)));
        if (!file.empty()) {
            // These lines go to standard error by design: the pool is also built by tools that
            // have no service log.
            errno = 0;
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "[antiblock] failed to read CA file %s: open %s: %s\n",
                             file.c_str(), file.c_str(), std::strerror(errno));
            } else {
                std::string pem((std::istreambuf_iterator<char>(in)), {});
                if (pool->AddPem(pem) > 0) {
                    std::fprintf(stderr, "[antiblock] loaded additional CA certificate from %s\n",
                                 file.c_str());
                } else {
                    std::fprintf(stderr, "[antiblock] failed to parse CA file %s\n", file.c_str());
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return pool;
}

}  // namespace

CaPool::~CaPool() {
    // The pool owns one reference to each certificate, and this is why copying is disabled.
    for (X509* c : certs_) X509_free(c);
}

size_t CaPool::AddPem(std::string_view pem) {
    if (pem.empty()) return 0;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    size_t added = 0;
    // Reading stops at the end or at the first block that does not parse; certificates read before
    // it stay in the pool and are counted.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        certs_.push_back(cert);
        ++added;
    }
    BIO_free(bio);
    return added;
}

X509_STORE* CaPool::NewStore() const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    // The store takes its own reference to each certificate, so it may outlive this pool.
    for (X509* c : certs_) X509_STORE_add_cert(store, c);
    return store;
}

std::string CaPool::PemBundle() const {
    std::string out;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return out;
    for (X509* c : certs_) PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it must be copied before BIO_free.
    if (n > 0) out.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::shared_ptr<const CaPool> GetCaPool() {
    std::lock_guard lk(g_mu);
    if (!g_pool) g_pool = buildPool();
    return g_pool;
}

void ResetCaPoolForTesting() {
    std::lock_guard lk(g_mu);
    // Holders of the old pool keep it alive through their own shared_ptr.
    g_pool.reset();
}

}  // namespace tavro::entry
