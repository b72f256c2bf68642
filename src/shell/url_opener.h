// Opens links from the UI in the user's other applications.
#pragma once

#include <string_view>

#include "common/result.h"

namespace corvanta::shell {

/// Only http and https URLs with a host, and mailto URLs, may be opened;
/// anything else fails with "only http, https and mailto links can be opened".
Status check_openable_url(std::string_view url);

/// Checks `url`, then starts `xdg-open {url}` (found on PATH; the URL is one
/// argument, no shell is involved) detached from this process, without
/// waiting for the application it opens. Failures: "no program to open
/// links was found (xdg-open)", "could not open the link: {error}".
Status open_url(std::string_view url);

}  // namespace corvanta::shell
