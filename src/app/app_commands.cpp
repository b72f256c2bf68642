/*
 * Registers two direct commands that ignore their arguments: one answers with the build identity
 * as a JSON object, the other with a boolean for the terminal runtime.
 */
#include "app/app_commands.h"

#include "app/app_identity.h"

namespace corvanta {

void register_app_commands(shell::Shell& shell, const AppState& state) {
  shell.add_command(shell::make_command(
      "app_identity", shell::RunMode::direct, [](const Json&, const shell::CallContext&) -> Result<Json> {
        AppIdentity identity = app_identity();
        Json result = Json::object();
        result["identifier"] = identity.identifier;
        result["productName"] = identity.product_name.empty() ? "Corvanta" : identity.product_name;
        result["version"] = identity.version.empty() ? "0.1.0" : identity.version;
        return result;
      }));
  // Computed once at registration and captured by value, so later calls repeat this answer; a null
  // runtime counts as disabled.
  const bool enabled = state.runtime && state.runtime->enabled();
  shell.add_command(shell::make_command(
      "terminal_runtime_enabled", shell::RunMode::direct,
      [enabled](const Json&, const shell::CallContext&) -> Result<Json> { return Json(enabled); }));
}

}  // namespace corvanta
