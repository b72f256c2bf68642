#include "terminals/commands/terminal_commands.h"

#include "shell/command_args.h"
#include "terminals/commands/gated_command.h"
#include "terminals/commands/channel_adapter.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/context_transition.h"
#include "terminals/providers/provider_info.h"
#include "terminals/runtime/detect_providers.h"
#include "terminals/runtime/running_terminals.h"
#include "terminals/runtime/setup_terminal.h"
#include "terminals/runtime/terminal_archive.h"
#include "terminals/runtime/terminal_create.h"
#include "terminals/runtime/terminal_discard.h"
#include "terminals/runtime/terminal_inputs.h"
#include "terminals/runtime/terminal_io.h"
#include "terminals/runtime/terminal_list.h"
#include "terminals/runtime/terminal_relaunch.h"

namespace corvanta {
namespace {

using shell::ArgReader;
using shell::CallContext;


void register_transition_commands(shell::Shell& shell,
                                  const std::shared_ptr<TerminalRuntime>& runtime) {
  add_gated_command(
      shell, runtime, "terminal_begin_transition",
      [](const ArgReader& a) {
        return *parse_transition_kind(a.one_of("kind", {"context_change", "app_restart", "app_quit"}));
      },
      [runtime](TransitionKind kind, const CallContext&) -> Result<Json> {
        auto begun = terminal_begin_transition(*runtime, kind);
        if (!begun) return std::move(begun).take_error();
        return transition_begun_json(*begun);
      });
  using TokenStep = Status (*)(TerminalRuntime&, std::string_view);
  const std::pair<const char*, TokenStep> steps[] = {
      {"terminal_commit_transition", terminal_commit_transition},
      {"terminal_cancel_transition", terminal_cancel_transition},
      {"terminal_finalize_transition", terminal_finalize_transition},
  };
  for (const auto& [name, step] : steps) {
    add_gated_command(
        shell, runtime, name, [](const ArgReader& a) { return a.string("token"); },
        [runtime, step = step](std::string token, const CallContext&) {
          return null_result(step(*runtime, token));
        });
  }
}

Result<Json> record_result(Result<TerminalRecord> record) {
  if (!record) return std::move(record).take_error();
  return record_to_json(*record);
}

Result<Json> records_result(Result<std::vector<TerminalRecord>> records) {
  if (!records) return std::move(records).take_error();
  Json out = Json::array();
  for (const auto& record : *records) out.push_back(record_to_json(record));
  return out;
}

struct RelaunchArgs {
  std::string terminal_id;
  std::optional<std::uint16_t> rows, cols;
};

RelaunchArgs relaunch_args(const ArgReader& a) {
  return {a.string("terminalId"), a.optional_u16("rows"), a.optional_u16("cols")};
}

void register_lifecycle_commands(shell::Shell& shell,
                                 const std::shared_ptr<TerminalRuntime>& runtime) {
  add_gated_command(
      shell, runtime, "terminal_provider_info", [](const ArgReader&) { return 0; },
      [runtime](int, const CallContext&) -> Result<Json> {
        auto infos = detect_providers(*runtime);
        if (!infos) return std::move(infos).take_error();
        return provider_infos_json(*infos);
      });
  add_gated_command(
      shell, runtime, "terminal_list",
      [](const ArgReader& a) { return a.string("workspaceId"); },
      [runtime](std::string workspace, const CallContext&) {
        return records_result(terminal_list(*runtime, workspace));
      });
  add_gated_command(
      shell, runtime, "terminal_running", [](const ArgReader&) { return 0; },
      [runtime](int, const CallContext&) { return records_result(terminal_running(*runtime)); });
  add_gated_command(
      shell, runtime, "terminal_create",
      [](const ArgReader& a) { return a.field("input", create_terminal_input_from_json); },
      [runtime](CreateTerminalInput input, const CallContext&) {
        return record_result(terminal_create(*runtime, input));
      });
  add_gated_command(
      shell, runtime, "terminal_create_setup",
      [](const ArgReader& a) { return a.field("input", create_setup_terminal_input_from_json); },
      [runtime](CreateSetupTerminalInput input, const CallContext&) {
        return record_result(terminal_create_setup(*runtime, input));
      });
  add_gated_command(shell, runtime, "terminal_reopen", relaunch_args,
      [runtime](RelaunchArgs args, const CallContext&) {
        return record_result(terminal_reopen(*runtime, args.terminal_id, args.rows, args.cols));
      });
  add_gated_command(shell, runtime, "terminal_start_new", relaunch_args,
      [runtime](RelaunchArgs args, const CallContext&) {
        return record_result(terminal_start_new(*runtime, args.terminal_id, args.rows, args.cols));
      });
  add_gated_command(
      shell, runtime, "terminal_archive", [](const ArgReader& a) { return a.string("terminalId"); },
      [runtime](std::string id, const CallContext&) {
        return record_result(terminal_archive(*runtime, id));
      });
  add_gated_command(
      shell, runtime, "terminal_discard_unknown",
      [](const ArgReader& a) { return a.string("terminalId"); },
      [runtime](std::string id, const CallContext&) {
        return null_result(terminal_discard_unknown(*runtime, id));
      });
}

}  // namespace

void register_terminal_commands(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime) {
  register_lifecycle_commands(shell, runtime);
  register_transition_commands(shell, runtime);
  struct WriteArgs {
    std::string terminal_id, data_base64;
  };
  add_gated_command(
      shell, runtime, "terminal_write",
      [](const ArgReader& a) { return WriteArgs{a.string("terminalId"), a.string("dataBase64")}; },
      [runtime](WriteArgs args, const CallContext&) {
        return null_result(terminal_write(*runtime, args.terminal_id, args.data_base64));
      });

  struct PromptArgs {
    std::string terminal_id, prompt;
  };
  add_gated_command(
      shell, runtime, "terminal_prompt",
      [](const ArgReader& a) { return PromptArgs{a.string("terminalId"), a.string("prompt")}; },
      [runtime](PromptArgs args, const CallContext&) {
        return null_result(terminal_prompt(*runtime, args.terminal_id, args.prompt));
      });

  struct ResizeArgs {
    std::string terminal_id;
    std::uint16_t rows, cols;
  };
  add_gated_command(
      shell, runtime, "terminal_resize",
      [](const ArgReader& a) {
        return ResizeArgs{a.string("terminalId"), a.u16("rows"), a.u16("cols")};
      },
      [runtime](ResizeArgs args, const CallContext&) {
        return null_result(terminal_resize(*runtime, args.terminal_id, args.rows, args.cols));
      });

  struct AttachArgs {
    std::string terminal_id;
    shell::Channel channel;
  };
  add_gated_command(
      shell, runtime, "terminal_attach",
      [](const ArgReader& a) { return AttachArgs{a.string("terminalId"), a.channel("onEvent")}; },
      [runtime](AttachArgs args, const CallContext&) {
        return terminal_attach(*runtime, args.terminal_id,
                               std::make_shared<ShellTerminalChannel>(std::move(args.channel)));
      });

  struct DetachArgs {
    std::string terminal_id, subscription_id;
  };
  add_gated_command(
      shell, runtime, "terminal_detach",
      [](const ArgReader& a) {
        return DetachArgs{a.string("terminalId"), a.string("subscriptionId")};
      },
      [runtime](DetachArgs args, const CallContext&) {
        return null_result(terminal_detach(*runtime, args.terminal_id, args.subscription_id));
      });
}

}  // namespace corvanta
