// Registration of the blocking terminal commands: typed arguments, and with
// terminals disabled a failure before the command's own checks run.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "shell/command_args.h"
#include "shell/shell.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

template <class Decode, class Handler>
void add_gated_command(shell::Shell& shell, const std::shared_ptr<TerminalRuntime>& runtime,
                       const char* name, Decode decode, Handler handler) {
  auto gated = [runtime, handler = std::move(handler)](
                   auto args, const shell::CallContext& context) -> Result<Json> {
    if (!runtime->enabled()) return fail(std::string(kTerminalsDisabledMessage));
    return handler(std::move(args), context);
  };
  shell.add_command(shell::make_command(name, shell::RunMode::blocking,
                                        shell::with_args(std::move(decode), std::move(gated))));
}

/// A command that answers nothing on success.
inline Result<Json> null_result(Status status) {
  if (!status) return std::move(status).take_error();
  return Json(nullptr);
}

}  // namespace corvanta
