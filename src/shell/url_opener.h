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

/// Opens `address` (a UI address with its one-time token) in the browser
/// without putting it on a command line, where every user's `ps` could read
/// it: writes `launcher` (mode 0600), a page that forwards to the address,
/// and starts `xdg-open {launcher}`. Failures: "could not write the browser
/// launcher: {error}" and those of open_url.
Status open_address_in_browser(const std::string& address, const std::string& launcher);

}  // namespace corvanta::shell
