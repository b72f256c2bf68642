/*
 * Turns a manifest body into the one package entry that matters here. Strict JSON parsing comes
 * first, then the fields are decoded, then the version and date are checked for meaning. A
 * manifest without a package for the platform is therefore reported as such even when its version
 * is also bad.
 */
#include "updates/release_manifest.h"

#include "common/json.h"
#include "updates/release_date.h"
#include "updates/semantic_version.h"

namespace corvanta {
namespace {

using namespace json_decode;

struct PackageEntry {
  std::string url;
  std::string signature;
};

PackageEntry package_entry(const Json& object) {
  return {string_field(object, "url"), string_field(object, "signature")};
}

}  // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view platform) {
  auto json = parse_json_strict(body);
  if (!json) return fail("the release manifest is not valid JSON: " + json.error());
  const std::string no_package = "the release manifest has no package for " + std::string(platform);

  // Two layers of result: an error means the manifest has the wrong shape, while nullopt means it
  // is well formed but offers nothing for this platform.
  auto manifest = decode([&]() -> std::optional<ReleaseManifest> {
    const Json& root = expect_object(*json, "a release manifest");
    ReleaseManifest out;
    // "name" is read only when "version" is absent.
    out.version = optional_member(root, "version") ? string_field(root, "version")
                                                   : string_field(root, "name");
    out.notes = optional_string(root, "notes");
    out.pub_date = optional_string(root, "pub_date");
    PackageEntry entry;
    // Once "platforms" is present it decides alone: a missing platform is not made up for by a
    // top-level "url".
    if (const Json* platforms = optional_member(root, "platforms")) {
      const Json& table = expect_object(*platforms, "a map of platforms");
      const Json* found = optional_member(table, std::string(platform).c_str());
      if (!found) return std::nullopt;
      entry = package_entry(expect_object(*found, "a platform entry"));
    } else if (optional_member(root, "url")) {
      entry = package_entry(root);
    } else {
      return std::nullopt;
    }
    out.url = std::move(entry.url);
    out.signature = std::move(entry.signature);
    return out;
  });
  if (!manifest) return fail("the release manifest is invalid: " + manifest.error());
  if (!*manifest) return fail(no_package);

  ReleaseManifest& out = **manifest;
  if (!parse_semantic_version(out.version)) {
    return fail("the release manifest's version is not a semantic version: " + out.version);
  }
  // The formatted date is discarded; the call only proves that the text can be formatted later.
  if (out.pub_date && !release_date_text(*out.pub_date)) {
    return fail("the release manifest's pub_date is not an RFC 3339 date-time: " + *out.pub_date);
  }
  // `out` is a reference into `manifest`, so without the move the strings would be copied.
  return std::move(out);
}

}  // namespace corvanta
