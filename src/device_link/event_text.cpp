#include "device_link/event_text.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/text.h"

namespace corvanta::device_link {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }

// Characters that can stand inside a path as people write one. A path
// begins a word after anything else (a blank, a newline, "|", "{", quotes),
// so no separator slips a path past the rule.
bool path_character(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || ascii_alnum(c) || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '/' || c == '\\' || c == '+' || c == '@' || c == '%';
}

bool word_boundary(char c) { return !path_character(c); }

bool drive_path_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && ascii_alpha(text[i]) && text[i + 1] == ':' &&
         (text[i + 2] == '/' || text[i + 2] == '\\');
}

bool absolute_path_at(std::string_view text, std::size_t i) {
  if (text[i] != '/') return false;
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != '/' && text[j] != ' ') ++j;
  return j > i + 1 && j < text.size() && text[j] == '/';
}

std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string outside_project(std::string_view path) {
  return "<outside-project>/" + folder_label(path);
}

// Splits at Unicode white space; a byte that is not well-formed UTF-8 is
// part of a word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = decode_utf8(text, i, &c);
    const bool blank = length != 0 && is_unicode_whitespace(c);
    if (length == 0) length = 1;
    if (blank) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, length));
    }
    i += length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool names_secret(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view marker : {"TOKEN", "SECRET", "PASSWORD", "KEY"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool looks_like_secret(std::string_view word) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!word.empty() && quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && quote(word.back())) word.remove_suffix(1);
  if (word.size() < 32) return false;
  for (char c : word) {
    if (!(ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '=' || c == '_')) return false;
  }
  return true;
}

std::optional<std::string> mask_assignment(const std::string& word) {
  for (std::size_t eq = word.find('='); eq != std::string::npos; eq = word.find('=', eq + 1)) {
    std::string_view name(word.data(), eq);
    if (names_secret(name)) return std::string(name) + "=" + std::string(kMask);
  }
  return std::nullopt;
}

bool spells_bearer(std::string_view word) {
  while (!word.empty() && !ascii_alnum(word.front())) word.remove_prefix(1);
  while (!word.empty() && !ascii_alnum(word.back())) word.remove_suffix(1);
  return ascii_lowercase(word) == "bearer";
}

// A header name such as X-Api-Token: whose value follows it.
bool names_secret_header(std::string_view word) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!word.empty() && quote(word.front())) word.remove_prefix(1);
  if (word.size() < 2 || word.back() != ':') return false;
  return names_secret(word.substr(0, word.size() - 1));
}

// "scheme://user:password@host..." with the user information masked: a
// token often stands where the user name goes.
std::optional<std::string> mask_url_credentials(const std::string& word) {
  const std::size_t scheme_end = word.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = word.find_first_of("/?#", authority);
  const std::size_t at = word.rfind('@', authority_end == std::string::npos ? std::string::npos
                                                                             : authority_end - 1);
  if (at == std::string::npos || at < authority) return std::nullopt;
  return word.substr(0, authority) + std::string(kMask) + word.substr(at);
}

// mysql, mysqldump, mariadb-dump and their kin take "-pSECRET"; elsewhere
// "-p..." is a flag of its own ("-pthread", "-print") and stays readable.
bool takes_attached_password(std::string_view word) {
  const std::size_t slash = word.find_last_of('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word.starts_with("mysql") || word.starts_with("mariadb");
}

// "-pSECRET" after a mysql client, and "X-Api-Token:value".
std::optional<std::string> mask_attached_value(const std::string& word, bool mysql_client) {
  if (mysql_client && word.size() > 2 && word.starts_with("-p")) return "-p" + std::string(kMask);
  const std::size_t colon = word.find(':');
  if (colon != std::string::npos && colon + 1 < word.size() &&
      names_secret_header(std::string_view(word).substr(0, colon + 1))) {
    return word.substr(0, colon + 1) + std::string(kMask);
  }
  return std::nullopt;
}

// The word that follows names a secret: "Bearer", "--password" or a
// header name such as "X-Api-Token:".
bool introduces_secret(std::string_view word) {
  return spells_bearer(word) || word == "--password" || names_secret_header(word);
}

std::string_view trailing_punctuation(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && !ascii_alnum(word[end - 1])) --end;
  return word.substr(end);
}

}  // namespace

bool contains_local_path(std::string_view text) {
  if (text.find("\\\\") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && !word_boundary(text[i - 1])) continue;
    if (absolute_path_at(text, i)) return true;
    if (text.substr(i, 2) == "~/") return true;
    if (drive_path_at(text, i)) return true;
  }
  return false;
}

std::string folder_label(std::string_view path) {
  auto pieces = path_pieces(trim_unicode_whitespace(path));
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->empty() && it->back() != ':') return utf8_prefix(*it, 200);
  }
  return "workspace";
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string root_id(std::string_view cwd) {
  std::string path(cwd);
  if (char* canonical = ::realpath(path.c_str(), nullptr)) {
    path = canonical;
    std::free(canonical);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(path)));
  return "r_" + std::string(hex);
}

std::string shown_path(std::string_view path, std::string_view cwd) {
  if (path.empty()) return "";
  if (drive_path_at(path, 0) || path.front() == '~') return outside_project(path);
  if (path.front() != '/') return utf8_prefix(path, 300);
  const auto base = components(trim_unicode_whitespace(cwd));
  const auto parts = components(path);
  bool inside = parts.size() > base.size();
  for (std::size_t i = 0; inside && i < base.size(); ++i) inside = parts[i] == base[i];
  if (!inside) return outside_project(path);
  std::string rest;
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(parts[i]);
  }
  return utf8_prefix(rest, 300);
}

std::string mask_command(std::string_view command) {
  const auto original = split_words(utf8_prefix(command, 120));
  std::vector<std::string> words = original;
  bool mysql_client = false;
  for (auto& word : words) {
    mysql_client = mysql_client || takes_attached_password(word);
    if (word.find('=') != std::string::npos) {
      if (auto masked = mask_assignment(word)) {
        word = *masked;
        continue;
      }
    }
    if (looks_like_secret(word)) {
      word = std::string(kMask);
      continue;
    }
    if (auto masked = mask_url_credentials(word)) word = *masked;
    if (auto masked = mask_attached_value(word, mysql_client)) word = *masked;
  }
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (introduces_secret(original[i]) && !original[i + 1].empty()) {
      words[i + 1] = std::string(kMask) + std::string(trailing_punctuation(original[i + 1]));
    }
  }
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return joined;
}

}  // namespace corvanta::device_link
