#pragma once
// A certificate authority made at test time, and one server certificate it
// signs for the names a fake server answers as. Nothing is read from disk.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace lumidra::test {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class TestCa {
 public:
  // `names`: DNS names of the server certificate; 127.0.0.1 and ::1 are added
  // as IP names.
  explicit TestCa(const std::vector<std::string>& names);

  const std::string& ca_pem() const { return ca_pem_; }
  X509* server_cert() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }

 private:
  std::unique_ptr<X509, X509Free> ca_cert_;
  std::unique_ptr<EVP_PKEY, PkeyFree> ca_key_;
  std::unique_ptr<X509, X509Free> server_cert_;
  std::unique_ptr<EVP_PKEY, PkeyFree> server_key_;
  std::string ca_pem_;
};

}  // namespace lumidra::test
