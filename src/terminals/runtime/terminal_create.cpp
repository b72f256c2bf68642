/*
 * Creates a terminal for agent work: it fills a draft record with a title, a folder and session
 * details, inserts it and launches it. The gate's lock is held from the first check and passed on
 * to the launch. Every refusal for the provider, the IDs or the folder comes before the insertion,
 * so it leaves no record behind.
 */
#include "terminals/runtime/terminal_create.h"

#include "common/clock.h"
#include "common/text.h"
#include "common/uuid.h"
#include "terminals/providers/exact_resume_probe.h"
#include "terminals/providers/provider_search_path.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/launch.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/terminal_draft.h"
#include "terminals/runtime/terminal_folder.h"

namespace corvanta {
namespace {

constexpr std::size_t kTitleLimit = 120;

// A missing or blank title falls back to the provider's label: "  build  " gives "build", while "
// " gives the label. Longer titles are cut to kTitleLimit.
std::string terminal_title(const std::optional<std::string>& title, TerminalProvider provider) {
  std::string_view trimmed = title ? trim_unicode_whitespace(*title) : std::string_view();
  if (trimmed.empty()) return std::string(provider_label(provider));
  return utf8_prefix(trimmed, kTitleLimit);
}

Result<std::string> project_folder(const std::optional<std::string>& cwd,
                                   TerminalProvider provider) {
  std::string_view trimmed = cwd ? trim_unicode_whitespace(*cwd) : std::string_view();
  // An embedded NUL is refused along with an empty path, since system calls would read the path
  // only up to it.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return fail("choose a project folder for this terminal");
  }
  auto folder = resolve_terminal_folder(trimmed);
  if (!folder) return folder;
  if (provider == TerminalProvider::claude_code) {
    // Claude Code never keeps its trust answer for the home folder, so every
    // start there would stop at the trust prompt.
    auto home = resolve_terminal_folder("~");
    if (!home) return std::move(home).take_error();
    // Both sides went through resolve_terminal_folder, so they are compared in the same form; a
    // cwd of "~" is refused, a folder below it passes.
    if (*home == *folder) {
      return fail(
          "Claude Code does not remember workspace trust for your Home folder; choose a project "
          "subfolder instead");
    }
  }
  return folder;
}

}  // namespace

Result<TerminalRecord> terminal_create(RuntimeState& runtime, const CreateTerminalInput& input) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  if (input.provider == TerminalProvider::shell) {
    return fail("generic shells are not available in Terminal Pelloran; choose a supported agent");
  }
  auto record = draft_terminal_record(gate->scope, runtime.device_id, input.provider,
                                      input.workspace_id, input.channel_id);
  if (!record) return record;
  record->title = terminal_title(input.title, input.provider);
  auto folder = project_folder(input.cwd, input.provider);
  if (!folder) return std::move(folder).take_error();
  record->cwd = std::move(*folder);

  record->purpose = TerminalPurpose::work;
  // Claude Code alone gets a session ID chosen here, before its launch; it still counts as not
  // established.
  if (input.provider == TerminalProvider::claude_code) record->provider_session_id = new_uuid();
  record->provider_session_established = false;
  // Probed along the provider search path for each new terminal, so the answer reflects what is
  // installed at creation.
  record->resume_capability_verified =
      probe_exact_resume(input.provider, provider_search_path());
  record->created_at = now_millis();

  auto inserted = insert_record(runtime, std::move(*record));
  if (!inserted) return inserted;
  LaunchOptions options;
  options.rows = input.rows;
  options.cols = input.cols;
  return launch_terminal(runtime, gate->lock, std::move(*inserted), options);
}

}  // namespace corvanta
