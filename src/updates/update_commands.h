// The update commands of the user interface.
//
//   check_channel_update {baseUrl: string, channel: string}
//     -> null when the channel publishes the running version, else
//        {version, currentVersion, body: string|null, date: string|null}
//        (date like "2025-01-31 0:00:00.0 +00:00:00").
//   install_channel_update {baseUrl: string, channel: string,
//                           allowDowngrade?: boolean (false)}
//     -> null when nothing is offered (nothing is downloaded), else the
//        installed version as a string. A version lower than the running
//        one fails unless allowDowngrade is true, which the UI sends only
//        after the user changed channel and confirmed the move. The new
//        version runs after a restart, which the UI makes through the
//        "app_restart" transition and shell:relaunch.
//   Event "desktop-update://progress" while installing:
//     {downloaded: bytes so far, total: Content-Length or null, phase:
//      "downloading"}, then once {downloaded, total: null, phase: "installing"}.
// baseUrl must be https on the production domain or a subdomain of it;
// channel is 1 to 40 of a-z, 0-9 and "-". Every failure is one error text.
// Both commands run on the shell's blocking workers; they share nothing.
#pragma once

#include "shell/shell.h"
#include "updates/channel_update.h"

namespace corvanta {

/// The configuration of this build: its public key, version, production
/// domain and any trust settings of a development build.
UpdateClientConfig build_update_config();

void register_update_commands(shell::Shell& shell, UpdateClientConfig config);

}  // namespace corvanta
