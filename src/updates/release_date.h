// The publication date of a release as the update page shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

/// Reads an RFC 3339 date-time and writes it as
/// "2025-01-31 0:00:00.0 +00:00:00": date, hour without a leading zero,
/// minutes, seconds with their fraction (trailing zeros dropped, one digit
/// kept), and the UTC offset as given with hours, minutes and seconds.
/// nullopt when `rfc3339` is not a valid date-time. A leap second reads
/// as written ("23:59:60.0").
std::optional<std::string> release_date_text(std::string_view rfc3339);

}  // namespace corvanta
