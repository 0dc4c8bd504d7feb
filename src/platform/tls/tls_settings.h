#pragma once

// What the server needs to speak TLS: the certificate and key files, the
// client certificate rule and the protocol limits, as the web configuration
// file names them. Files are named, not loaded, so that the server can read
// them anew when they change on disk.

#include <string>
#include <vector>

namespace tessellon::http {

enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

enum class TlsVersion { Tls12, Tls13 };

struct TlsSettings {
  std::string certFile;
  std::string keyFile;
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::string clientCaFile;  // empty: none
  TlsVersion minVersion = TlsVersion::Tls12;
  TlsVersion maxVersion = TlsVersion::Tls13;
  // Names as the configuration file spells them (TLS_ECDHE_..._SHA256);
  // empty: the library's defaults.
  std::vector<std::string> cipherSuites;
  bool preferServerCipherSuites = true;
  // Curve names as the configuration file spells them (X25519, CurveP256...);
  // empty: the library's defaults.
  std::vector<std::string> curvePreferences;

  bool operator==(const TlsSettings&) const = default;
};

}  // namespace tessellon::http
