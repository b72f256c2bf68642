/*
 * Parses versions by cutting off the build metadata, then the pre-release, and reading what
 * remains as exactly three numbers. Any bad piece makes the whole text invalid. Precedence
 * compares the numbers first and then the pre-release identifiers, relying on the parser having
 * refused leading zeros.
 */
#include "updates/semantic_version.h"

#include <charconv>
#include <utility>

namespace corvanta {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well, so callers rule that out themselves.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Accepts "0" but not "01". A value above 64 bits, such as 18446744073709551616, is refused and
// does not wrap.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers; numeric ones of a pre-release may not have
// leading zeros, build metadata may.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // "0" and "0a" pass, "01" does not. Build metadata such as "001" is kept as written.
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Pre-release identifiers: numbers by value and below alphanumerics, which
// compare as ASCII text.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) {
    // Of two numbers without leading zeros the longer is larger, so "9" comes before "10". Staying
    // with text avoids any limit on their size.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_number != b_number) return a_number ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  const std::pair<std::uint64_t, std::uint64_t> numbers[] = {
      {a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}};
  for (const auto& [x, y] : numbers) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release ranks below its release.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  // The first difference decides. If one list is a prefix of the other, the shorter ranks lower:
  // "alpha" comes before "alpha.1".
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (int order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata has to go first because it may contain "-": in "1.0.0+a-b" that hyphen starts
  // no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (auto minus = text.find('-'); minus != std::string_view::npos) {
    auto pre = identifiers(text.substr(minus + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, minus);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return version;
}

}  // namespace corvanta
