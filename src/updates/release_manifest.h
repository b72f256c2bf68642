// The release manifest a channel's endpoint answers with, reduced to the
// package of this platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

/// Largest manifest body read; a larger answer is refused.
inline constexpr std::size_t kReleaseManifestSizeLimit = 1024 * 1024;

struct ReleaseManifest {
  std::string version;                  // a semantic version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as published (RFC 3339)
  std::string url;                      // the package of this platform
  std::string signature;                // Base64 of its minisign signature file
};

/// Reads a manifest: {"version" (or "name"), "notes"?, "pub_date"?, and
/// either "platforms": {"<platform>": {"url", "signature"}} or "url" and
/// "signature" at the top}. `platform` is for example "linux-x86_64".
/// Failures: "the release manifest is not valid JSON: {reason}", "the
/// release manifest is invalid: {reason}", "the release manifest has no
/// package for {platform}", "the release manifest's version is not a
/// semantic version: {version}", "the release manifest's pub_date is not
/// an RFC 3339 date-time: {text}".
Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view platform);

}  // namespace corvanta
