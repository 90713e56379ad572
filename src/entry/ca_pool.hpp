// The certificate authorities trusted for "self-ca" entries and for the tunnel transport: the
// product's own authority (a setting) plus any PEM files named in "Q9_ZARUDADER_CA". Never the
// system roots.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace tavro::entry {

class CaPool {
  public:
    CaPool() = default;
    ~CaPool();
    CaPool(const CaPool&) = delete;
    CaPool& operator=(const CaPool&) = delete;

    // Adds every certificate of a PEM text; the number added (0 when none parsed).
    size_t AddPem(std::string_view pem);
    size_t Size() const { return certs_.size(); }
    // A new store holding exactly these certificates (caller owns it; X509_STORE_free).
    X509_STORE* NewStore() const;
    // The certificates as one PEM bundle (for transports that take a CA file or blob).
    std::string PemBundle() const;

  private:
    std::vector<X509*> certs_;
};

// Built once on first use.
std::shared_ptr<const CaPool> GetCaPool();

// Forgets the pool so the next GetCaPool reads the setting and environment again (tests).
void ResetCaPoolForTesting();

}  // namespace tavro::entry
