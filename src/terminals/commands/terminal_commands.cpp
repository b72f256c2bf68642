/*
 * Connects the user interface's terminal requests to TerminalRuntime calls. For each command a
 * decoder turns the arguments into one typed value; a handler then calls the runtime with it and
 * shapes the outcome as a record, a list, null or an error passed through.
 * register_terminal_commands is the entry point and runs the lifecycle and transition groups
 * before adding its own commands. The handlers capture the runtime's shared_ptr by value, so it
 * stays alive after registration.
 */
#include "terminals/commands/terminal_commands.h"

#include "shell/command_args.h"
#include "terminals/commands/gated_command.h"
#include "terminals/commands/channel_adapter.h"
#include "terminals/providers/provider_info.h"

namespace corvanta {
namespace {

using shell::ArgReader;
using shell::CallContext;


// Beginning a transition takes a kind; the other three steps each take a token and answer null on
// success, which lets them share one loop.
void register_transition_commands(shell::Shell& shell,
                                  const std::shared_ptr<TerminalRuntime>& runtime) {
  add_gated_command(
      shell, runtime, "terminal_begin_transition",
      [](const ArgReader& a) {
        // The result is dereferenced without a check, so each word in this list must also be one
        // that parse_transition_kind knows.
        return *parse_transition_kind(a.one_of("kind", {"context_change", "app_restart", "app_quit"}));
      },
      [runtime](TransitionKind kind, const CallContext&) -> Result<Json> {
        auto begun = runtime->begin_transition(kind);
        if (!begun) return std::move(begun).take_error();
        return transition_begun_json(*begun);
      });
  using TokenStep = Status (TerminalRuntime::*)(std::string_view);
  // A further step fits this table only if its method matches TokenStep: non-const, one
  // string_view in, a Status out.
  const std::pair<const char*, TokenStep> steps[] = {
      {"terminal_commit_transition", &TerminalRuntime::commit_transition},
      {"terminal_cancel_transition", &TerminalRuntime::cancel_transition},
      {"terminal_finalize_transition", &TerminalRuntime::finalize_transition},
  };
  for (const auto& [name, step] : steps) {
    // The init-capture gives each handler its own copy of the member pointer, which it needs
    // because it runs after the loop and its table are gone.
    add_gated_command(
        shell, runtime, name, [](const ArgReader& a) { return a.string("token"); },
        [runtime, step = step](std::string token, const CallContext&) {
          return null_result(((*runtime).*step)(token));
        });
  }
}

// Moves an error out of the result and passes it on unchanged, so the caller sees the runtime's
// own message.
Result<Json> record_result(Result<TerminalRecord> record) {
  if (!record) return std::move(record).take_error();
  return record_to_json(*record);
}

// An empty list becomes an empty JSON array rather than null, and the records keep the order the
// runtime gave them.
Result<Json> records_result(Result<std::vector<TerminalRecord>> records) {
  if (!records) return std::move(records).take_error();
  Json out = Json::array();
  for (const auto& record : *records) out.push_back(record_to_json(record));
  return out;
}

// Shared by reopen and start_new. Rows and columns are separate options, and a missing one reaches
// the runtime as nullopt instead of a made-up size.
struct RelaunchArgs {
  std::string terminal_id;
  std::optional<std::uint16_t> rows, cols;
};

RelaunchArgs relaunch_args(const ArgReader& a) {
  return {a.string("terminalId"), a.optional_u16("rows"), a.optional_u16("cols")};
}

void register_lifecycle_commands(shell::Shell& shell,
                                 const std::shared_ptr<TerminalRuntime>& runtime) {
  // The command has no arguments; the decoder's 0 merely gives the handler a value to receive.
  add_gated_command(
      shell, runtime, "terminal_provider_info", [](const ArgReader&) { return 0; },
      [runtime](int, const CallContext&) -> Result<Json> {
        auto infos = runtime->detect_providers();
        if (!infos) return std::move(infos).take_error();
        return provider_infos_json(*infos);
      });
  add_gated_command(
      shell, runtime, "terminal_list",
      [](const ArgReader& a) { return a.string("workspaceId"); },
      [runtime](std::string workspace, const CallContext&) {
        return records_result(runtime->list(workspace));
      });
  add_gated_command(
      shell, runtime, "terminal_running", [](const ArgReader&) { return 0; },
      [runtime](int, const CallContext&) { return records_result(runtime->running()); });
  add_gated_command(
      shell, runtime, "terminal_create",
      [](const ArgReader& a) { return a.field("input", create_terminal_input_from_json); },
      [runtime](CreateTerminalInput input, const CallContext&) {
        return record_result(runtime->create(input));
      });
  add_gated_command(
      shell, runtime, "terminal_create_setup",
      [](const ArgReader& a) { return a.field("input", create_setup_terminal_input_from_json); },
      [runtime](CreateSetupTerminalInput input, const CallContext&) {
        return record_result(runtime->create_setup(input));
      });
  add_gated_command(shell, runtime, "terminal_reopen", relaunch_args,
      [runtime](RelaunchArgs args, const CallContext&) {
        return record_result(runtime->reopen(args.terminal_id, args.rows, args.cols));
      });
  add_gated_command(shell, runtime, "terminal_start_new", relaunch_args,
      [runtime](RelaunchArgs args, const CallContext&) {
        return record_result(runtime->start_new(args.terminal_id, args.rows, args.cols));
      });
  add_gated_command(
      shell, runtime, "terminal_archive", [](const ArgReader& a) { return a.string("terminalId"); },
      [runtime](std::string id, const CallContext&) {
        return record_result(runtime->archive(id));
      });
  // Unlike archive, this gives back no record: success is null.
  add_gated_command(
      shell, runtime, "terminal_discard_unknown",
      [](const ArgReader& a) { return a.string("terminalId"); },
      [runtime](std::string id, const CallContext&) {
        return null_result(runtime->discard_unknown(id));
      });
}

}  // namespace

void register_terminal_commands(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime) {
  register_lifecycle_commands(shell, runtime);
  register_transition_commands(shell, runtime);
  struct WriteArgs {
    std::string terminal_id, data_base64;
  };
  // The data stays base64 text at this layer and is handed to the runtime undecoded.
  add_gated_command(
      shell, runtime, "terminal_write",
      [](const ArgReader& a) { return WriteArgs{a.string("terminalId"), a.string("dataBase64")}; },
      [runtime](WriteArgs args, const CallContext&) {
        return null_result(runtime->write(args.terminal_id, args.data_base64));
      });

  struct PromptArgs {
    std::string terminal_id, prompt;
  };
  add_gated_command(
      shell, runtime, "terminal_prompt",
      [](const ArgReader& a) { return PromptArgs{a.string("terminalId"), a.string("prompt")}; },
      [runtime](PromptArgs args, const CallContext&) {
        return null_result(runtime->prompt(args.terminal_id, args.prompt));
      });

  // Both sizes are required here, unlike in RelaunchArgs, where either may be left out.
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
        return null_result(runtime->resize(args.terminal_id, args.rows, args.cols));
      });

  // Holds the channel by value so that the handler can move it onward.
  struct AttachArgs {
    std::string terminal_id;
    shell::Channel channel;
  };
  add_gated_command(
      shell, runtime, "terminal_attach",
      [](const ArgReader& a) { return AttachArgs{a.string("terminalId"), a.channel("onEvent")}; },
      [runtime](AttachArgs args, const CallContext&) {
        // The channel moves into a new shared adapter, so args.channel must not be used
        // afterwards. The result of attach is returned as it is, not turned into null as for
        // detach.
        return runtime->attach(args.terminal_id,
                               std::make_shared<ShellTerminalChannel>(std::move(args.channel)));
      });

  // The terminal ID alone would not say which attachment to end, so the subscription is named as
  // well.
  struct DetachArgs {
    std::string terminal_id, subscription_id;
  };
  add_gated_command(
      shell, runtime, "terminal_detach",
      [](const ArgReader& a) {
        return DetachArgs{a.string("terminalId"), a.string("subscriptionId")};
      },
      [runtime](DetachArgs args, const CallContext&) {
        return null_result(runtime->detach(args.terminal_id, args.subscription_id));
      });
}

}  // namespace corvanta
