/*
 * Makes a throwaway CA and one server certificate signed by it, both with fresh P-256 keys, and
 * keeps the CA certificate as PEM text for clients to trust. The constructor does all the work in
 * a fixed order: the CA comes first, because the server certificate takes its issuer name, key
 * identifier and signature from it. Any OpenSSL failure that is detected aborts the process.
 */
#include "fake_gateway/test_ca.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace lumidra::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

void check(int ok, const char* what) {
  if (ok != 1) die(what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("key generation");
  return key;
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The key must therefore be set
// before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("certificate extension");
  check(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer_cert) {
  X509* cert = X509_new();
  if (!cert) die("X509_new");
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  check(X509_set_version(cert, 2), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  // Clearing the top bit keeps the serial below 2^127, so it fits in 16 bytes as a positive ASN.1
  // integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past tolerates a clock that runs slightly behind; the certificate
  // expires after 7 days.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "subject");
  // Without an issuer the certificate names itself, as a self-signed root must; name already holds
  // the CN at this point.
  check(X509_set_issuer_name(cert, issuer_cert ? X509_get_subject_name(issuer_cert) : name), "issuer");
  check(X509_set_pubkey(cert, key), "public key");
  return cert;
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& names) {
  ca_key_.reset(new_key());
  ca_cert_.reset(new_cert(ca_key_.get(), "Lumidra Test CA", nullptr));
  add_ext(ca_cert_.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca_cert_.get(), ca_cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca_cert_.get(), ca_cert_.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions. X509_sign returns the
  // signature's size, not 1, so check() does not fit here.
  if (X509_sign(ca_cert_.get(), ca_key_.get(), EVP_sha256()) == 0) die("CA signature");

  server_key_.reset(new_key());
  server_cert_.reset(new_cert(server_key_.get(), names.empty() ? "localhost" : names.front(), ca_cert_.get()));
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  san += std::string(san.empty() ? "" : ",") + "IP:127.0.0.1,IP:::1";
  add_ext(server_cert_.get(), ca_cert_.get(), NID_subject_alt_name, san);
  add_ext(server_cert_.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server_cert_.get(), ca_cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(server_cert_.get(), ca_cert_.get(), NID_ext_key_usage, "serverAuth");
  add_ext(server_cert_.get(), ca_cert_.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(server_cert_.get(), ca_key_.get(), EVP_sha256()) == 0) die("server signature");

  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, ca_cert_.get()), "PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so the text is copied before the BIO is freed.
  ca_pem_.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
}

}  // namespace lumidra::test
