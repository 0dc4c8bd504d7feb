/*
 * Turns named settings into an OpenSSL server context by running a fixed list of steps over a new
 * SSL_CTX. Each step gets the context and the settings and returns an error or nothing; the first
 * error ends the work, and the half-built context is freed by its owner. The certificate step must
 * run before the key step, which compares the key with the certificate already in place. Suite and
 * curve names are translated through two tables, and files are read whole and parsed from memory.
 */
#include "platform/tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tls/file_text.h"

namespace tessellon::http {
namespace {

// A row holds views of string literals, so the table is built at compile time and its names live
// as long as the program.
struct SuiteName {
  std::string_view configName;
  std::string_view openSslName;  // empty: a TLS 1.3 suite
};

// Every suite the configuration format knows, TLS 1.3 ones included: those
// are accepted and left to OpenSSL, as the format does not configure them.
constexpr std::array suiteNames{
    SuiteName{"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    SuiteName{"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    SuiteName{"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    SuiteName{"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    SuiteName{"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    SuiteName{"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    SuiteName{"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    SuiteName{"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    SuiteName{"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    SuiteName{"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    SuiteName{"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    SuiteName{"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    SuiteName{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    SuiteName{"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    SuiteName{"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    SuiteName{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    SuiteName{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    SuiteName{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    SuiteName{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    SuiteName{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    SuiteName{"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    SuiteName{"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    SuiteName{"TLS_AES_128_GCM_SHA256", ""},
    SuiteName{"TLS_AES_256_GCM_SHA384", ""},
    SuiteName{"TLS_CHACHA20_POLY1305_SHA256", ""},
};

// TLS 1.2 suites offered when cipher_suites is not set: forward secrecy
// (ECDHE) and authenticated encryption only, AES-GCM first.
constexpr std::array<std::string_view, 6> defaultSuites{
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
};

struct CurveName {
  std::string_view configName;
  std::string_view openSslName;
};

// setCurves refuses a name that has no row here, so supporting another curve starts with this
// table.
constexpr std::array curveNames{
    CurveName{"X25519", "X25519"},
    CurveName{"CurveP256", "P-256"},
    CurveName{"CurveP384", "P-384"},
    CurveName{"CurveP521", "P-521"},
};

// OpenSSL's name of a suite; "" for a TLS 1.3 one; nothing for an unknown name.
std::optional<std::string> openSslCipherName(std::string_view suite) {
  // Names must match exactly, case included. The three outcomes matter to setCipherSuites: a name
  // is added to the list, an empty one is skipped, and a missing one is an error.
  for (const SuiteName& entry : suiteNames) {
    if (entry.configName == suite) return std::string(entry.openSslName);
  }
  return std::nullopt;
}

std::optional<std::string> openSslGroupName(std::string_view curve) {
  for (const CurveName& entry : curveNames) {
    if (entry.configName == curve) return std::string(entry.openSslName);
  }
  return std::nullopt;
}

// This deleter and the two after it let unique_ptr free OpenSSL objects on each early return of
// the steps below.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The reason of the most recent OpenSSL error of this thread, and the queue
// emptied so that it cannot be blamed on a later call.
std::string openSslReason() {
  // ERR_get_error takes the oldest entry off the queue, so the last code seen before it gives 0 is
  // the newest one.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : "OpenSSL error " + std::to_string(last);
}

// An encrypted key must fail, not ask for a passphrase on the terminal.
int refusePassphrase(char*, int, int, void*) {
  return -1;
}

// Requested or required client certificates that are not checked against a CA.
int acceptAnyCertificate(int, X509_STORE_CTX*) {
  // Returning 1 overrules a failure reported by OpenSSL's own chain check, so the handshake goes
  // on.
  return 1;
}

// The BIO reads the string's own bytes without copying them, so the string must outlive it. The
// callers keep the text in a local declared before the BIO, which is therefore destroyed after it.
Bio memoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The order within the file matters: the first certificate becomes the server's own, and those
// after it form the chain sent along with it.
MaybeError useCertificateChain(SSL_CTX* context, const TlsSettings& settings) {
  const std::string& path = settings.certFile;
  auto text = readFileText(path);
  if (text.error) return Error{"cert_file: " + text.error->message};
  Bio bio = memoryBio(text.value);
  Certificate leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, refusePassphrase, nullptr));
  // The context takes a reference of its own, so leaf still frees the one it holds.
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    return Error{"cert_file " + quoted(path) + " holds no usable certificate: " + openSslReason()};
  }
  // The chain calls act on the context's current certificate, so they must come after the leaf has
  // been set.
  SSL_CTX_clear_chain_certs(context);
  while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr)}) {
    // On success add0 takes over the caller's reference without adding another, hence the release
    // below. On failure it takes nothing, and next still frees the certificate.
    if (SSL_CTX_add0_chain_cert(context, next.get()) != 1) {
      return Error{"cert_file " + quoted(path) + ": " + openSslReason()};
    }
    static_cast<void>(next.release());  // now owned by the context
  }
  ERR_clear_error();  // the end of the PEM data reads as an error
  return std::nullopt;
}

MaybeError usePrivateKey(SSL_CTX* context, const TlsSettings& settings) {
  auto text = readFileText(settings.keyFile);
  if (text.error) return Error{"key_file: " + text.error->message};
  Bio bio = memoryBio(text.value);
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
  if (!key) {
    // The OpenSSL reason is dropped rather than reported, but the queue must still be emptied, or
    // a later step could report this failure as its own.
    ERR_clear_error();
    // The reason may speak of a passphrase; nothing of the key itself is shown.
    return Error{"key_file " + quoted(settings.keyFile) +
                 " holds no usable unencrypted private key in PEM form"};
  }
  // Taking the key checks it against the certificate already in place.
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return Error{"key_file " + quoted(settings.keyFile) + " does not match the certificate of " +
                 "cert_file " + quoted(settings.certFile)};
  }
  return std::nullopt;
}

// OpenSSL's version constants grow with the version, which is what lets setVersions compare the
// results as numbers.
int protocolVersion(TlsVersion version) {
  return version == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
}

MaybeError setVersions(SSL_CTX* context, const TlsSettings& settings) {
  // Equal limits pass and pin one version: Tls13 for both leaves only TLS 1.3.
  if (protocolVersion(settings.minVersion) > protocolVersion(settings.maxVersion)) {
    return Error{"min_version is above max_version"};
  }
  if (SSL_CTX_set_min_proto_version(context, protocolVersion(settings.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(context, protocolVersion(settings.maxVersion)) != 1) {
    return Error{"cannot set the TLS versions: " + openSslReason()};
  }
  return std::nullopt;
}

// Builds OpenSSL's colon-separated list in the order of the settings, which is also the order of
// choice when the server's preference counts. TLS_AES_128_GCM_SHA256 followed by
// TLS_RSA_WITH_AES_128_CBC_SHA gives just "AES128-SHA", as the first is a TLS 1.3 suite and has no
// place in this list.
MaybeError setCipherSuites(SSL_CTX* context, const TlsSettings& settings) {
  if (settings.preferServerCipherSuites) {
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  // These views point into the settings or into defaultSuites, and both outlive the call.
  std::vector<std::string_view> suites(settings.cipherSuites.begin(), settings.cipherSuites.end());
  if (suites.empty()) suites.assign(defaultSuites.begin(), defaultSuites.end());
  std::string list;
  for (std::string_view suite : suites) {
    auto name = openSslCipherName(suite);
    // One unknown name refuses the whole configuration, so a misspelt suite is reported instead of
    // quietly left out.
    if (!name) return Error{"unknown cipher suite " + quoted(std::string(suite))};
    if (name->empty()) continue;
    if (!list.empty()) list += ':';
    list += *name;
  }
  // The defaults are all TLS 1.2 suites, so the list is empty only when each configured name is a
  // TLS 1.3 one. That is fine when TLS 1.3 is the minimum, and the context then keeps the cipher
  // list it was created with.
  if (list.empty()) {
    if (settings.minVersion == TlsVersion::Tls12) {
      return Error{"cipher_suites names no TLS 1.2 suite, so TLS 1.2 could never be spoken"};
    }
    return std::nullopt;
  }
  // OpenSSL passes over suites it does not have and fails only when none is left, which is why the
  // error speaks of none being available.
  if (SSL_CTX_set_cipher_list(context, list.c_str()) != 1) {
    ERR_clear_error();
    return Error{"none of cipher_suites is available in this OpenSSL"};
  }
  return std::nullopt;
}

MaybeError setCurves(SSL_CTX* context, const TlsSettings& settings) {
  // Without configured curves OpenSSL's own choice of groups stays in force. Otherwise X25519 and
  // CurveP256 become "X25519:P-256", in the order given.
  if (settings.curvePreferences.empty()) return std::nullopt;
  std::string list;
  for (const std::string& curve : settings.curvePreferences) {
    auto name = openSslGroupName(curve);
    if (!name) return Error{"unknown curve " + quoted(curve)};
    if (!list.empty()) list += ':';
    list += *name;
  }
  if (SSL_CTX_set1_groups_list(context, list.c_str()) != 1) {
    return Error{"cannot set curve_preferences: " + openSslReason()};
  }
  return std::nullopt;
}

// Under these two rules a client's certificate must lead to a known CA, so setClientAuth insists
// on a CA file for them.
bool verifiesClientCertificates(ClientAuth rule) {
  return rule == ClientAuth::VerifyClientCertIfGiven ||
         rule == ClientAuth::RequireAndVerifyClientCert;
}

// Loads the client CAs first and then sets the verify mode, after making sure that the file and
// the rule agree: a CA file with NoClientCert is an error, and so is a verifying rule without one.
// With the two rules that accept any certificate the file may be given or left out, and
// acceptAnyCertificate decides either way.
MaybeError setClientAuth(SSL_CTX* context, const TlsSettings& settings) {
  const ClientAuth rule = settings.clientAuth;
  if (!settings.clientCaFile.empty()) {
    if (rule == ClientAuth::NoClientCert) {
      return Error{"client_ca_file is set but client_auth_type is NoClientCert"};
    }
    auto text = readFileText(settings.clientCaFile);
    if (text.error) return Error{"client_ca_file: " + text.error->message};
    Bio bio = memoryBio(text.value);
    // The store still belongs to the context and must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    int count = 0;
    while (Certificate ca{PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr)}) {
      // The store keeps its own reference to the certificate, so ca can free the one it holds at
      // the end of each turn.
      if (X509_STORE_add_cert(store, ca.get()) != 1) ERR_clear_error();  // a repeated CA
      // The list must own its names, and this one belongs to a certificate that is about to be
      // freed, so a copy goes in.
      if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()))) {
        sk_X509_NAME_push(names, name);
      }
      ++count;
    }
    ERR_clear_error();
    if (count == 0) {
      // The list is still owned here; on the way that succeeds SSL_CTX_set_client_CA_list takes it
      // over, and it must not be freed after that.
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Error{"client_ca_file " + quoted(settings.clientCaFile) +
                   " holds no certificate in PEM form"};
    }
    // Tells clients which authorities their certificate must come from.
    SSL_CTX_set_client_CA_list(context, names);
  } else if (verifiesClientCertificates(rule)) {
    return Error{"client_auth_type needs client_ca_file to verify client certificates"};
  }

  // SSL_VERIFY_PEER asks the client for a certificate, and SSL_VERIFY_FAIL_IF_NO_PEER_CERT ends
  // the handshake when none is sent. A null callback leaves OpenSSL's verdict on the chain as it
  // stands.
  switch (rule) {
    case ClientAuth::NoClientCert:
      SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, acceptAnyCertificate);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         acceptAnyCertificate);
      break;
    case ClientAuth::VerifyClientCertIfGiven:
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  // Session resumption under a verify mode fails without an id context.
  static constexpr unsigned char sessionContext[] = "tessellon";
  // One less than the array's size leaves out the closing NUL, so the id is the 9 letters alone.
  SSL_CTX_set_session_id_context(context, sessionContext, sizeof sessionContext - 1);
  return std::nullopt;
}

}  // namespace

// Defined here because the header only declares ssl_ctx_st and does not include OpenSSL.
void TlsContextFree::operator()(ssl_ctx_st* context) const {
  SSL_CTX_free(context);
}

Result<TlsContext> makeTlsContext(const TlsSettings& settings) {
  if (settings.certFile.empty()) return {nullptr, Error{"cert_file is missing"}};
  if (settings.keyFile.empty()) return {nullptr, Error{"key_file is missing"}};
  TlsContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return {nullptr, Error{"cannot create a TLS context: " + openSslReason()}};
  // The readers above pass this callback themselves; setting it on the context covers PEM files
  // that OpenSSL would load through the context.
  SSL_CTX_set_default_passwd_cb(context.get(), refusePassphrase);
  // Every session gives its record buffers back while it has nothing to
  // read or write, so an idle connection does not hold them.
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);

  using Step = MaybeError (*)(SSL_CTX*, const TlsSettings&);
  // Since the loop stops at the first error, settings with several mistakes report them one at a
  // time, in this order.
  for (Step step : std::initializer_list<Step>{useCertificateChain, usePrivateKey, setVersions,
                                               setCipherSuites, setCurves, setClientAuth}) {
    if (MaybeError err = step(context.get(), settings)) return {nullptr, std::move(err)};
  }
  return {std::move(context), std::nullopt};
}

}  // namespace tessellon::http
