/*
 * Decodes UTF-8 and builds trimming, counting and input checks on it. decode_utf8 returns the
 * length of one sequence or 0 for an invalid one, and each caller decides what 0 means: valid_utf8
 * refuses the text, utf8_length and utf8_prefix step over one byte as one character, and trimming
 * stops there. The trim functions return views into the argument's memory.
 */
#include "common/text.h"

#include <cstdint>

namespace corvanta {

// pos must be below s.size(), since the first byte is read unchecked. out is written only on
// success. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC, the euro sign, and 3 is returned.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t* out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // Smallest code point that needs this length; a lower one is an overlong form, such as C0 80 for
  // 0, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool valid_utf8(std::string_view value) {
  char32_t cp;
  for (std::size_t pos = 0; pos < value.size();) {
    std::size_t len = decode_utf8(value, pos, &cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::size_t utf8_length(std::string_view value) {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t pos = 0; pos < value.size(); ++count) {
    std::size_t len = decode_utf8(value, pos, &cp);
    pos += len == 0 ? 1 : len;
  }
  return count;
}

std::string utf8_prefix(std::string_view value, std::size_t max_chars) {
  std::size_t pos = 0;
  char32_t cp;
  // Counts whole sequences, so a valid character is never cut in half.
  for (std::size_t count = 0; pos < value.size() && count < max_chars; ++count) {
    std::size_t len = decode_utf8(value, pos, &cp);
    pos += len == 0 ? 1 : len;
  }
  return std::string(value.substr(0, pos));
}

std::string_view trim_unicode_whitespace(std::string_view value) {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < value.size()) {
    std::size_t len = decode_utf8(value, begin, &cp);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    begin += len;
  }
  std::size_t end = value.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    std::size_t len = decode_utf8(value, start, &cp);
    // The sequence must end exactly at end; stray continuation bytes or a cut sequence stop the
    // trimming and are kept.
    if (len != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return value.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view value) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  return value;
}

std::string ascii_lowercase(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> required_text(std::string_view value, std::string_view label,
                                  std::size_t max_chars) {
  // Trimming comes first, so text of white space alone counts as missing and outer line breaks are
  // accepted.
  std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty()) return fail(std::string(label) + " is required");
  // The explicit length 3 keeps the NUL in the set; without it the literal would end at once.
  if (trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
      utf8_length(trimmed) > max_chars) {
    return fail(std::string(label) + " is invalid");
  }
  return std::string(trimmed);
}

// The limit is 200 bytes, not characters, and nothing is trimmed, so surrounding spaces count.
bool valid_token(std::string_view value) {
  return !value.empty() && value.size() <= 200 &&
         value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace corvanta
