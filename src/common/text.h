// Checks of text arguments shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

/// Trims Unicode white space from both ends. Fails with "{label} is required"
/// when nothing is left, and "{label} is invalid" when the rest holds NUL, CR
/// or LF or is longer than `max_chars` characters (Unicode scalar values).
Result<std::string> required_text(std::string_view value, std::string_view label,
                                  std::size_t max_chars);

/// 1 to 200 bytes without NUL, CR or LF.
bool valid_token(std::string_view value);

/// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

/// Removes Unicode white space from both ends (invalid UTF-8 is left as is).
std::string_view trim_unicode_whitespace(std::string_view value);

/// Removes ASCII white space from both ends.
std::string_view trim_ascii(std::string_view value);

/// Decodes the UTF-8 sequence that starts at byte `pos` (< value.size())
/// into `*out` and returns its length in bytes; 0 when the bytes there are
/// not well-formed UTF-8 (overlong, a surrogate, above U+10FFFF, cut short).
std::size_t decode_utf8(std::string_view value, std::size_t pos, char32_t* out);

/// Number of Unicode scalar values; an invalid byte counts as one.
std::size_t utf8_length(std::string_view value);

/// The first `max_chars` characters of valid UTF-8 text.
std::string utf8_prefix(std::string_view value, std::size_t max_chars);

/// True when `value` is well-formed UTF-8.
bool valid_utf8(std::string_view value);

/// Lower-cases ASCII letters only.
std::string ascii_lowercase(std::string_view value);

}  // namespace corvanta
