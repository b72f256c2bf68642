// Semantic versions (semver.org 2.0.0) and the rule that decides whether a
// channel's build is offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  bool operator==(const SemanticVersion&) const = default;
};

/// Strict reading: no leading "v", no leading zeros in numbers, no empty
/// identifiers. nullopt when `text` is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

/// A channel's build is offered whenever it differs from the running one in
/// any part, build metadata included; a lower version is offered too, so
/// that switching channels moves to whatever the channel publishes.
inline bool update_offered(const SemanticVersion& published, const SemanticVersion& running) {
  return !(published == running);
}

/// Precedence as semver.org orders versions: below 0 when `a` comes before
/// `b`, 0 when they rank the same (build metadata is ignored), above 0 after.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace corvanta
