// tools/releaseserver run over HTTPS with a test certificate authority, as
// the download host of the production domain, with its test controls on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/tls_test_trust.h"
#include "test_backend_server.h"
#include "test_support.h"

namespace corvanta::testing {

class ReleaseServer {
 public:
  static constexpr const char* kHost = "downloads.corvanta.example";

  ReleaseServer();
  ~ReleaseServer();

  /// "https://downloads.corvanta.example:<port>".
  std::string base_url() const;
  /// Trust for clients: the test authority and the host on 127.0.0.1.
  TlsTestTrust trust() const;
  const std::string& ca_file() const { return certificates_.ca_file(); }

  struct Release {
    explicit Release(std::string v) : version(std::move(v)) {}
    Release& with_files(std::map<std::string, std::string> f) { files = std::move(f); return *this; }
    Release& with_legacy_signature() { legacy_signature = true; return *this; }
    Release& with_query(std::string q) { package_query = std::move(q); return *this; }
    Release& with_signature(std::string s) { signature = std::move(s); return *this; }
    Release& with_manifest(std::string m) { manifest = std::move(m); return *this; }
    Release& signed_as(std::string c) { comment = std::move(c); return *this; }
    Release& signed_with(std::string k) { secret_key = std::move(k); return *this; }

    std::string version;
    std::map<std::string, std::string> files = {{"corvanta", "#!/bin/sh\necho new\n"},
                                                {"corvanta-window.so", "window module"}};
    bool legacy_signature = false;
    std::string package_query;  // appended to the package URL ("?chunked=1", "?drip=100")
    std::string comment;        // set: the trusted comment instead of the package's own
    std::string secret_key;     // set: signs instead of the development key
    std::string signature;      // set: used instead of the real one
    std::string manifest;       // set: served as is instead of a manifest
  };
  /// Packs, signs and publishes `release` on `channel`; returns the package file.
  std::string publish(const std::string& channel, const Release& release);
  /// The package URL of a file name.
  std::string package_url(const std::string& file) const;
  /// Where packages are served from.
  std::string package_root() const { return root_.file("packages"); }

 private:
  TestCertificates certificates_;
  TempDir root_;
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace corvanta::testing
