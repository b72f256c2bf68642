// Random version 4 UUIDs, written as lower-case hyphenated text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

using UuidBytes = std::array<std::uint8_t, 16>;

/// Fills `out` from the operating system's entropy source.
void random_bytes(void* out, std::size_t size);

/// A new random version 4 UUID as lower-case hyphenated text.
std::string new_uuid();

/// Parses the hyphenated, simple (32 hex digits), braced and "urn:uuid:"
/// forms, in either letter case.
std::optional<UuidBytes> parse_uuid(std::string_view text);

/// Lower-case hyphenated text of `bytes`.
std::string format_uuid(const UuidBytes& bytes);

}  // namespace corvanta
