/*
 * Binds the terminal runtime to a verified principal, or clears it, and registers both operations
 * as blocking shell commands. Each first stops the device link, then requires terminals to be
 * enabled, then changes the runtime's principal. Binding verifies the access token in between, and
 * the command answers with the resulting scope and user ids.
 */
#include "terminals/commands/principal_commands.h"

#include "shell/command_args.h"

namespace corvanta {
namespace {

std::string principal_worker_failed(std::string_view what) {
  return "terminal principal transition task failed: " + std::string(what);
}

}  // namespace

Result<TerminalPrincipal> bind_terminal_principal(TerminalRuntime& runtime,
                                                  std::string_view api_base_url,
                                                  std::string_view access_token,
                                                  const std::function<void()>& stop_device_link,
                                                  const TlsTestTrust& test) {
  // Comes before every check, so the link is stopped even when terminals are disabled or
  // verification then fails. An empty function is skipped.
  if (stop_device_link) stop_device_link();
  if (!runtime.enabled()) return fail(std::string(kTerminalsDisabledMessage));
  // Verified before the runtime is touched: on failure set_principal is not called. Only the scope
  // id goes to the runtime; the caller gets the whole principal.
  auto principal = verify_terminal_principal(api_base_url, access_token, test);
  if (!principal) return principal;
  if (auto bound = runtime.set_principal(principal->scope_id); !bound) {
    return std::move(bound).take_error();
  }
  return principal;
}

Status clear_terminal_principal(TerminalRuntime& runtime,
                                const std::function<void()>& stop_device_link) {
  if (stop_device_link) stop_device_link();
  if (!runtime.enabled()) return fail(std::string(kTerminalsDisabledMessage));
  // Passing nullopt leaves the runtime with no principal.
  return runtime.set_principal(std::nullopt);
}

// Both handlers capture the shared pointer and the stop function by value, so they keep the
// runtime alive after this function returns.
void register_principal_commands(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime,
                                 std::function<void()> stop_device_link) {
  struct BindArgs {
    std::string api_base_url, access_token;
  };
  auto bind = shell::make_command(
      "terminal_bind_principal", shell::RunMode::blocking,
      shell::with_args(
          [](const shell::ArgReader& a) {
            return BindArgs{a.string("apiBaseUrl"), a.string("accessToken")};
          },
          [runtime, stop_device_link](BindArgs args, const shell::CallContext&) -> Result<Json> {
            auto principal = bind_terminal_principal(*runtime, args.api_base_url,
                                                     args.access_token, stop_device_link);
            if (!principal) return std::move(principal).take_error();
            return Json{{"scopeId", principal->scope_id}, {"userId", principal->user_id}};
          }));
  // Gives worker failures their own wording: "x" becomes "terminal principal transition task
  // failed: x". It must be set before the command is moved into the shell.
  bind.worker_failed = principal_worker_failed;
  shell.add_command(std::move(bind));

  auto clear = shell::make_command(
      "terminal_clear_principal", shell::RunMode::blocking,
      [runtime, stop_device_link](const Json&, const shell::CallContext&) -> Result<Json> {
        if (auto cleared = clear_terminal_principal(*runtime, stop_device_link); !cleared) {
          return std::move(cleared).take_error();
        }
        return Json(nullptr);
      });
  clear.worker_failed = principal_worker_failed;
  shell.add_command(std::move(clear));
}

}  // namespace corvanta
