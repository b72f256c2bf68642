/*
 * Runs the release server as a child process over a temporary directory and publishes by writing
 * files into it. The constructor returns only after the server has reported its port, which the
 * URLs are then built from. Publishing packs, signs, then writes the channel's manifest, with a
 * release's overrides taking the place of generated values.
 */
#include "release_server.h"

#include <filesystem>
#include <stdexcept>

#include "common/json.h"
#include "release_fixture.h"

namespace corvanta::testing {

ReleaseServer::ReleaseServer() : certificates_(kHost) {
  std::filesystem::create_directories(root_.file("channels"));
  std::filesystem::create_directories(root_.file("packages"));
  // Port 0 lets the system choose a free port, so servers running side by side do not collide.
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      program("node"), testing::source_dir() + "/tools/releaseserver/server.js", "--root",
      root_.path(), "--cert", certificates_.certificate_file(), "--key",
      certificates_.key_file(), "--port", "0", "--test-controls"});
  const std::string marker = "listening on https://127.0.0.1:";
  std::string out;
  // Waits for the newline after the marker too, since output can arrive in pieces and "4312" of
  // "43121" would parse as a port.
  if (!wait_until([&] { return (out = process_->out()).find(marker) != std::string::npos &&
                               out.find('\n', out.find(marker)) != std::string::npos; },
                  std::chrono::seconds(10))) {
    throw std::runtime_error("the release server did not start: " + process_->err());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(marker) + marker.size())));
}

// Members go in reverse order, process_ first, while its directory and certificates still exist.
ReleaseServer::~ReleaseServer() = default;

std::string ReleaseServer::base_url() const {
  return "https://" + std::string(kHost) + ":" + std::to_string(port_);
}

TlsTestTrust ReleaseServer::trust() const {
  TlsTestTrust trust;
  trust.extra_ca_file = certificates_.ca_file();
  trust.host_addresses = {{kHost, "127.0.0.1"}};
  return trust;
}

std::string ReleaseServer::package_url(const std::string& file) const {
  return base_url() + "/packages/" + file;
}

std::string ReleaseServer::publish(const std::string& channel, const Release& release) {
  const std::string name = "corvanta-" + release.version + "-" + channel + "-linux-x86_64.tar.gz";
  const std::string package = root_.file("packages/" + name);
  make_package(package, release.files);
  std::string signature =
      minisign_sign(package, release.legacy_signature, release.secret_key,
                    release.comment.empty() ? package_comment(release.version) : release.comment);
  // The package has been signed normally by now; only the value for the manifest is replaced.
  if (!release.signature.empty()) signature = release.signature;
  std::string manifest = release.manifest;
  if (manifest.empty()) {
    Json json = {{"version", release.version},
                 {"notes", "Release " + release.version},
                 {"pub_date", "2025-01-31T00:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", package_url(name) + release.package_query}, {"signature", signature}}}}}};
    manifest = json_compact(json);
  }
  // Written last, when the package file is already in place.
  write_file(root_.file("channels/" + channel + ".json"), manifest);
  return package;
}

}  // namespace corvanta::testing
