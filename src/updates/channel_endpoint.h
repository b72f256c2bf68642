// The checks a channel name and a download base pass before anything is
// requested, and the update endpoint built from them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

/// Checks `channel` (1 to 40 of "a"-"z", "0"-"9", "-", taken as given) and
/// `base_url` (https on `production_domain` or one of its subdomains) and
/// returns "<base>/update/<channel>/{{target}}/{{arch}}/{{current_version}}",
/// where <base> is the parsed base with trailing "/" removed. Failures, in
/// this order: "invalid channel name: {channel}", "invalid download base:
/// {reason}", "download base has no host", "download base not allowed:
/// {base_url}", "invalid update endpoint: {reason}".
Result<std::string> channel_update_endpoint(std::string_view base_url, std::string_view channel,
                                            std::string_view production_domain);

/// The endpoint with its placeholders filled in.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view target,
                                 std::string_view arch, std::string_view current_version);

}  // namespace corvanta
