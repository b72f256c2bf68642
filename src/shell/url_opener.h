// Opens links from the UI in the user's other applications.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta::shell {

/// Only http and https URLs with a host, and mailto URLs, may be opened;
/// anything else fails with "only http, https and mailto links can be
/// opened". A mailto URL may name only its recipients (plain addresses,
/// no "?" headers such as attach=, cc= or body=): anything more fails with
/// "mailto links can only name recipients".
Status check_openable_url(std::string_view url);

/// Checks `url`, then starts `xdg-open` (found on PATH; no shell is
/// involved) detached from this process, without waiting for the
/// application it opens. An http or https URL may carry a secret, so
/// xdg-open is given a new private launcher page in `launcher_folder` that
/// forwards to it (see browser_launcher.h), never the URL; a mailto URL,
/// only recipients, is given as it is. Returns the launcher page's path
/// (empty for mailto), which the caller removes once the browser has had
/// time to read it. Failures: "no program to open links was found
/// (xdg-open)", "could not open the link: {error}" and those of
/// write_launcher.
Result<std::string> open_url(std::string_view url, const std::string& launcher_folder);

}  // namespace corvanta::shell
