// Test CA and server certificate (P-256, SHA-256, valid for a day).
#include "test_ca.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace vantle::testing::detail {

namespace {

// Builds a CA and a server certificate signed by it in memory, and returns both as PEM text with
// the server's key; the CA's key is freed on return. Each certificate gets its key, names and
// extensions first and its signature last, since the signature covers them all. The OpenSSL
// objects sit in Ptr, which frees them through Free even when need throws halfway.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The context names the issuer and the subject certificate because some values are computed from
// them: "hash" digests the subject's public key, which must therefore be set already. X509_add_ext
// stores a copy, so ext still frees its own object.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  need(ext != nullptr, "extension");
  need(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Ptr<X509> new_cert(EVP_PKEY* key, const char* cn, long serial) {
  Ptr<X509> cert(X509_new());
  need(cert != nullptr, "X509_new");
  // The encoded version counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are in seconds from now; starting an hour back tolerates a peer whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  need(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
  char* data = nullptr;
  // data points into the BIO's own buffer without a terminating zero, so the text is copied by
  // length before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  need(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& names) {
  Ptr<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Ptr<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  need(ca_key && server_key, "key generation");

  Ptr<X509> ca = new_cert(ca_key.get(), "Vantle Test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, on success.
  need(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  Ptr<X509> server = new_cert(server_key.get(), names.empty() ? "server" : names.front().c_str(), 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  if (!san.empty()) add_ext(server.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  need(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  return {pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace vantle::testing::detail
