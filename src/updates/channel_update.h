// Checking a release channel for a build other than the running one, and
// installing it: the work behind check_channel_update and
// install_channel_update. Each call builds its own HTTP client, keeps no
// state and runs on the caller's thread, which it blocks for the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "net/http_client.h"

namespace corvanta {

/// Largest package downloaded; a larger one is refused before or while it
/// arrives.
inline constexpr std::uint64_t kPackageSizeLimit = 256ull * 1024 * 1024;

/// How long a package download may take and how slowly it may arrive, so
/// that a server that stalls or drips bytes cannot hold an update forever.
/// The manifest request has the HTTP client's own time-out.
struct DownloadLimits {
  std::chrono::milliseconds deadline = std::chrono::minutes(30);  // the whole download
  std::chrono::milliseconds stall = std::chrono::seconds(30);     // longest wait for any bytes
  std::uint64_t minimum_rate = 8 * 1024;                          // bytes per second...
  std::chrono::milliseconds rate_window = std::chrono::seconds(60);  // ...over each such span
};

struct UpdateClientConfig {
  std::string public_key;         // Base64 of the build's minisign public key file
  /// Whether packages signed with the development key install: on only in
  /// builds configured for development trust, as anyone can sign with it.
  bool development_trust = false;
  std::string production_domain;  // download bases must lie on it or under it
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;  // the running application's version
  std::string executable;       // the running executable, every link resolved
  HttpClientOptions http;
  DownloadLimits download;
};

/// An offered build: {version, currentVersion, body, date} in that order.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> body;  // the manifest's "notes"
  std::optional<std::string> date;  // its "pub_date" as release_date_text writes it
};
Json update_info_json(const UpdateInfo& info);

/// The payload of "desktop-update://progress": {downloaded, total, phase}.
struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // Content-Length while downloading; null at the end
  std::string phase;                   // "downloading" or "installing"
};
Json update_progress_json(const UpdateProgress& progress);

/// Null when the channel publishes the running version, else what it
/// offers, a lower version too. Besides the endpoint's messages
/// (channel_endpoint.h), the manifest's (release_manifest.h) and
/// package_url.h's: kDevelopmentKeyRefused, "the update public key of this
/// build is invalid", "could not fetch the release manifest: {transport
/// error}", "the release server answered with status: {code reason}", "the
/// running version is not a semantic version: {version}".
Result<std::optional<UpdateInfo>> check_channel_update(const UpdateClientConfig& config,
                                                       std::string_view base_url,
                                                       std::string_view channel);

/// Refused by builds without development trust that still have the
/// development key.
inline constexpr std::string_view kDevelopmentKeyRefused =
    "this build does not install updates: it verifies them with the development key, whose "
    "secret half is public (build it with CORVANTA_UPDATE_PUBLIC_KEY set to the release key, or "
    "with CORVANTA_DEVELOPMENT_TRUST=ON for development)";

/// Whether a lower version than the running one may install: only when the
/// user changed channel and confirmed it, never by an automatic update.
enum class Downgrade { refused, confirmed };

/// Checks again, then downloads, verifies and installs the offered build;
/// null (and no report) when nothing is offered, else the installed
/// version. `report` gets one "downloading" report per received chunk and
/// one "installing" report when the body is complete. Messages besides
/// check's: "{version} is older than the running version {running}; ...",
/// "Download request failed with status: {code reason}", "the package is
/// larger than the limit of 256 MiB", "the package download failed:
/// {reason}" (also when it outlasts or falls below `config.download`),
/// "The signature verification failed: the package is signed as
/// "{comment}", not as "corvanta {version} {target}-{arch}"", and those
/// of minisign.h, install_location.h and package_installer.h. Nothing is
/// installed unless the signature and its trusted comment hold.
Result<std::optional<std::string>> install_channel_update(
    const UpdateClientConfig& config, std::string_view base_url, std::string_view channel,
    Downgrade downgrade, const std::function<void(const UpdateProgress&)>& report);

}  // namespace corvanta
