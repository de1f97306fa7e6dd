/*
 * Builds a two-level certificate chain with OpenSSL in a fresh temporary folder. The constructor
 * first makes a P-256 key and a self-signed CA certificate. It then makes a second key and a
 * server certificate, issued and signed by that CA, whose subject alternative names are the given
 * IPs and DNS names. Both certificates and the server key are written as PEM files. Every helper
 * ends the process through caFailed on any failure, and the destructor removes the folder along
 * with everything in it.
 */
#include "tests/fakes/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace brelvane::fakes {

namespace {

// The constructor has no way to return an error, so any setup failure aborts the test process.
[[noreturn]] void caFailed(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) caFailed("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are set in the context so that "hash" and "keyid:always" can read their
  // keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) caFailed("extension");
  // X509_add_ext stores its own copy of the extension, so the local one is freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* commonName, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // The certificate is valid from one hour ago until seven days ahead, so a clock running slightly
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_X509(f, cert)) caFailed("writing a certificate");
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr))
    caFailed("writing a key");
  std::fclose(f);
}

}  // namespace

TestCA::TestCA(const std::vector<std::string>& ips, const std::vector<std::string>& dnsNames) {
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-ca-XXXXXX").string();
  if (!mkdtemp(pattern.data())) caFailed("mkdtemp");
  dir_ = pattern;
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server.key";

  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Brelvane Test CA", 1);
  // The CA is self-issued: its issuer name is its own subject.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The CA needs a subject key identifier, because the server's "keyid:always" authority key
  // identifier is copied from it.
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  if (!X509_sign(ca, caKey, EVP_sha256())) caFailed("signing the CA");

  EVP_PKEY* serverKey = newKey();
  X509* server = newCert(serverKey, "Brelvane Test Server", 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  std::string names;
  for (const std::string& ip : ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
  for (const std::string& dns : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server, ca, NID_key_usage, "critical,digitalSignature");
  addExtension(server, ca, NID_ext_key_usage, "serverAuth");
  addExtension(server, ca, NID_subject_alt_name, names);
  addExtension(server, ca, NID_authority_key_identifier, "keyid:always");
  // The server certificate is signed with the CA's key, not with its own.
  if (!X509_sign(server, caKey, EVP_sha256())) caFailed("signing the server certificate");

  writeCert(caFile_, ca);
  writeCert(certFile_, server);
  writeKey(keyFile_, serverKey);
  // The certificates and keys are freed only after all three files are written.
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
}

TestCA::~TestCA() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the folder is already gone.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace brelvane::fakes
