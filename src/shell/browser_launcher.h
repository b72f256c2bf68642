// Pages that send the browser on to a URL, so that the URL itself never
// appears on a command line: every user of the machine can read any
// process's command line (/proc/PID/cmdline), and the URLs the app opens
// may carry secrets (a one-time UI address, a sign-in's state and PKCE
// challenge). The browser is given the path of a private page instead.
//
// Plain file operations; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta::shell {

/// The HTML of a page that forwards at once to `url`, which is escaped for
/// HTML, so any URL that passes check_openable_url is safe in it.
std::string launcher_page(std::string_view url);

/// Writes a new launcher page for `url` into `folder` (created 0700 when
/// missing), named at random so that every open has its own, mode 0600.
/// Returns its path. Failure: "could not write the browser launcher: {error}".
Result<std::string> write_launcher(const std::string& folder, std::string_view url);

/// Removes every launcher page in `folder`, those an earlier start left
/// behind included. A missing folder is not an error.
void remove_launchers(const std::string& folder);

}  // namespace corvanta::shell
