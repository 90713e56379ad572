/*
 * Builds a two-level certificate chain in memory with OpenSSL and writes it out as PEM files.
 * MakeTestPki first makes a self-signed CA, then a server certificate signed with the CA's key.
 * Both come from newCert, which picks the extensions by whether an issuer is given. The CA's
 * private key is never written, so nothing more can be signed once the call returns.
 */
#include "support/test_pki.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tavro::test {
namespace {

// The free function is a template argument, so the smart pointer stores no function pointer.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "test PKI: %s failed\n", what);
        std::abort();
    }
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// X509_add_ext stores a copy, so the local extension is freed here. Position -1 appends it.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA: the certificate names itself as issuer and is signed with
// its own key.
CertPtr newCert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer, EVP_PKEY* issuerKey) {
    CertPtr cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates small clock differences between peers.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate, so the entry is added in place. It must come before the
    // issuer name is set, because a self-signed certificate copies its issuer from here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* iss = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    if (!issuer) {
        addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
        // An address is named by an IP entry: that is what clients dialling a literal check.
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(cn.c_str());
        const char* kind = ip != nullptr ? "IP:" : "DNS:";
        ASN1_OCTET_STRING_free(ip);
        addExt(cert.get(), iss, NID_subject_alt_name, (kind + cn).c_str());
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete on return.
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TestPki MakeTestPki(const std::filesystem::path& dir, const std::string& domain) {
    auto caKey = newKey();
    auto ca = newCert(caKey.get(), "tavro test CA", 1, nullptr, nullptr);
    auto key = newKey();
    auto cert = newCert(key.get(), domain, 2, ca.get(), caKey.get());
    TestPki out{(dir / "ca.pem").string(), (dir / "cert.pem").string(), (dir / "key.pem").string(),
                pem(ca.get())};
    writeFile(out.caFile, out.caPem);
    writeFile(out.certFile, pem(cert.get()));
    writeFile(out.keyFile, pem(key.get()));
    return out;
}

}  // namespace tavro::test
