/*
 * Connects the six Device Link commands of the user interface to a DeviceLinkController. Without a
 * controller, the same six names are registered with a handler that only fails. With one, the
 * status publisher is set first and the commands follow: status runs directly, the other five as
 * blocking commands with their own worker error text. Each handler holds a shared_ptr, so the
 * controller lives at least as long as the handlers do.
 */
#include "device_link/link_commands.h"

#include "shell/command_args.h"

namespace corvanta::device_link {
namespace {

std::string link_worker_failed(std::string_view what) {
  return "device link task failed: " + std::string(what);
}

shell::Command blocking(std::string name, shell::CommandFn run) {
  auto command = shell::make_command(std::move(name), shell::RunMode::blocking, std::move(run));
  command.worker_failed = link_worker_failed;
  return command;
}

}  // namespace

void register_device_link_commands(shell::Shell& shell,
                                   std::shared_ptr<DeviceLinkController> controller) {
  if (!controller) {
    // Keep this list equal to the names registered below; a name left out would be unknown to the
    // shell instead of failing with the unavailable message.
    for (const char* name :
         {"device_link_status", "device_link_set_enabled", "device_link_bind_principal",
          "device_link_clear_principal", "device_link_rename_device",
          "device_link_refresh_capabilities"}) {
      shell.add_command(shell::make_command(name, shell::RunMode::direct,
                                            [](const Json&, const shell::CallContext&) -> Result<Json> {
                                              return fail(std::string(kUnavailableMessage));
                                            }));
    }
    return;
  }
  // The publisher is called on the link thread and holds the shell by reference, so the shell must
  // outlive the controller's last status change.
  controller->set_publisher(
      [&shell](const Json& status) { shell.emit(kStatusEvent, status); });

  shell.add_command(shell::make_command(
      "device_link_status", shell::RunMode::direct,
      [controller](const Json&, const shell::CallContext&) -> Result<Json> {
        // Even this read waits for the link thread, so a long step there delays the answer.
        return controller->status();
      }));

  shell.add_command(blocking(
      "device_link_set_enabled",
      shell::with_args([](const shell::ArgReader& a) { return a.boolean("enabled"); },
                       [controller](bool enabled, const shell::CallContext&) {
                         return controller->set_enabled(enabled);
                       })));

  // Bundles the three arguments, since the reader passed to with_args returns a single value.
  struct BindArgs {
    std::string api_base_url, access_token;
    std::optional<std::string> channel;
  };
  shell.add_command(blocking(
      "device_link_bind_principal",
      shell::with_args(
          [](const shell::ArgReader& a) {
            return BindArgs{a.string("apiBaseUrl"), a.string("accessToken"),
                            a.optional_string("channel")};
          },
          [controller](BindArgs args, const shell::CallContext&) {
            // bind_principal takes the first two as views into `args`, which lives until the call
            // returns.
            return controller->bind_principal(args.api_base_url, args.access_token, args.channel);
          })));

  shell.add_command(blocking("device_link_clear_principal",
                             [controller](const Json&, const shell::CallContext&) -> Result<Json> {
                               return controller->clear_principal();
                             }));

  shell.add_command(blocking(
      "device_link_rename_device",
      shell::with_args([](const shell::ArgReader& a) { return a.string("name"); },
                       [controller](std::string name, const shell::CallContext&) {
                         return controller->rename_device(name);
                       })));

  // Kept in a variable because its worker error text is replaced before it is registered.
  auto refresh = blocking("device_link_refresh_capabilities",
                          [controller](const Json&, const shell::CallContext&) -> Result<Json> {
                            return controller->refresh_capabilities();
                          });
  // Its worker's work is provider detection.
  refresh.worker_failed = [](std::string_view what) {
    return "provider detection failed: " + std::string(what);
  };
  shell.add_command(std::move(refresh));
}

}  // namespace corvanta::device_link
