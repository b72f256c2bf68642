/*
 * Connects the sign-in listener to the shell: its events leave through `shell.emit`, and one
 * command starts it. The emitter holds `shell` by reference, while the command shares ownership of
 * `state`.
 */
#include "account/oauth_commands.h"

namespace corvanta {

void register_oauth_commands(shell::Shell& shell, std::shared_ptr<LoopbackState> state) {
  state->set_emitter(
      [&shell](std::string_view event, const Json& payload) { shell.emit(event, payload); });
  shell.add_command(shell::make_command(
      "oauth_loopback_start", shell::RunMode::blocking,
      [state](const Json&, const shell::CallContext&) -> Result<Json> {
        auto port = oauth_loopback_start(state);
        if (!port) return std::move(port).take_error();
        return Json(*port);
      }));
}

}  // namespace corvanta
