/*
 * Carries input to a running terminal and hands its output to attached channels. Calls on a
 * terminal take the operation lock and go through find_target, which checks access and ownership
 * and looks up the live session. Input and resizing need a live session and go to its pump. Attach
 * and detach also accept a stopped terminal; attach then shows the stored output instead.
 */
#include "terminals/runtime/terminal_io.h"

#include "common/base64.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/uuid.h"
#include "terminals/pty/pseudo_terminal.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {
namespace {

const char* const kInputTooLarge = "terminal input exceeded 256 KiB";

struct LiveTarget {
  TerminalRecord record;
  std::shared_ptr<LiveSession> session;  // null when not running
};

// Access check, owned record and its live session, under the operation lock.
Result<LiveTarget> find_target(RuntimeState& runtime, std::string_view terminal_id,
                               bool require_live) {
  // Access and ownership are settled first, so "terminal is not running" is reported just for a
  // terminal the caller owns.
  auto scope = check_terminal_access(runtime);
  if (!scope) return std::move(scope).take_error();
  auto record = find_owned_terminal(runtime, *scope, terminal_id);
  if (!record) return std::move(record).take_error();
  std::shared_ptr<LiveSession> session;
  {
    // The shared pointer is copied under the lock. The session then stays alive for this call even
    // if it is taken out of the map meanwhile.
    auto sessions = runtime.sessions.lock();
    auto it = sessions->live.find(std::string(terminal_id));
    if (it != sessions->live.end()) session = it->second;
  }
  if (require_live && !session) return fail("terminal is not running");
  return LiveTarget{std::move(record).value(), std::move(session)};
}

// Queues the bytes for the session's pump: never waits for the terminal.
Status write_input(LiveSession& session, std::string_view bytes) {
  return session.pump->send(bytes);
}

}  // namespace

// Wraps the text in paste markers so that its line breaks arrive as pasted text. The CR after the
// end marker is what submits it. For example, "a\r\nb" becomes ESC[200~, a, LF, b, ESC[201~, CR.
std::string bracketed_prompt(std::string_view prompt) {
  std::string text;
  // The start marker takes 6 bytes, the end marker with its CR takes 7. Line ending changes can
  // only shorten the text, so this is enough.
  text.reserve(prompt.size() + 13);
  text += "\x1b[200~";
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] == '\r') {
      text.push_back('\n');
      // Skips the LF of a CR LF pair, which would otherwise give a second line break.
      if (i + 1 < prompt.size() && prompt[i + 1] == '\n') ++i;
    } else {
      text.push_back(prompt[i]);
    }
  }
  text += "\x1b[201~\r";
  return text;
}

Status terminal_write(RuntimeState& runtime, std::string_view terminal_id,
                      std::string_view data_base64) {
  // Decoding needs no lock or runtime state, so bad Base64 is reported before the other checks.
  auto bytes = base64_decode(data_base64);
  if (!bytes) return fail("terminal input was not valid base64");
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  OperationLock operation(runtime);
  // The limit applies to the decoded bytes, not to the longer Base64 text. Exactly 262144 bytes
  // are accepted.
  if (bytes->size() > kTerminalInputLimit) return fail(kInputTooLarge);
  auto target = find_target(runtime, terminal_id, true);
  if (!target) return std::move(target).take_error();
  return write_input(*target->session, *bytes);
}

Status terminal_prompt(RuntimeState& runtime, std::string_view terminal_id,
                       std::string_view prompt) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  // Whitespace is trimmed for this test only; the prompt itself is sent with its spaces intact.
  if (trim_unicode_whitespace(prompt).empty()) return fail("a terminal prompt cannot be empty");
  std::string text = bracketed_prompt(prompt);
  // The 13 marker bytes count as well, so a prompt without CR LF pairs may hold at most 262131
  // bytes.
  if (text.size() > kTerminalInputLimit) return fail(kInputTooLarge);
  TerminalRecord record;
  {
    // The block ends the operation lock before the observer is called, so observer code does not
    // run under it. The record is moved out for use after the block.
    OperationLock operation(runtime);
    auto target = find_target(runtime, terminal_id, true);
    if (!target) return std::move(target).take_error();
    if (auto written = write_input(*target->session, text); !written) return written;
    record = std::move(target->record);
  }
  // Reached only when the pump accepted the input. Without an observer the prompt still succeeds.
  if (auto observer = runtime.observer()) {
    observer->prompt_sent(record, new_uuid(), std::string(prompt));
  }
  return {};
}

Status terminal_resize(RuntimeState& runtime, std::string_view terminal_id,
                       std::uint16_t rows, std::uint16_t cols) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  OperationLock operation(runtime);
  auto target = find_target(runtime, terminal_id, true);
  if (!target) return std::move(target).take_error();
  LiveSession& session = *target->session;
  // The pump returns the error number itself, with 0 for success, so errno is not consulted. A
  // size of 0 by 1000 is clamped to 2 by 500.
  if (int err = session.pump->resize(clamp_terminal_size(rows), clamp_terminal_size(cols));
      err != 0) {
    return fail("could not resize terminal: " + os_error_text(err));
  }
  return {};
}

Result<Json> terminal_attach(RuntimeState& runtime, std::string_view terminal_id,
                             std::shared_ptr<TerminalChannel> channel) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  OperationLock operation(runtime);
  auto target = find_target(runtime, terminal_id, false);
  if (!target) return std::move(target).take_error();
  std::string subscription_id = new_uuid();
  std::string output;
  std::uint64_t sequence = 0;
  // For a live terminal a single subscribe call both registers the channel and returns the output
  // so far with its sequence.
  if (target->session) {
    StoredOutput shown = target->session->output.subscribe(subscription_id, std::move(channel));
    output = std::move(shown.bytes);
    sequence = shown.sequence;
  } else {
    // A stopped terminal has nothing to subscribe to, so the channel is dropped. With no stored
    // output the reply holds an empty text and sequence 0.
    auto output_store = runtime.output_store.lock();
    auto it = output_store->find(std::string(terminal_id));
    if (it != output_store->end()) {
      output = it->second.bytes;
      sequence = it->second.sequence;
    }
  }
  Json result = Json::object();
  result["subscriptionId"] = subscription_id;
  result["terminal"] = record_to_json(target->record);
  // Terminal output is raw bytes and need not be valid UTF-8, so it cannot go into a JSON string
  // directly.
  result["outputBase64"] = base64_encode(output);
  result["sequence"] = sequence;
  return result;
}

Status terminal_detach(RuntimeState& runtime, std::string_view terminal_id,
                       std::string_view subscription_id) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  OperationLock operation(runtime);
  auto target = find_target(runtime, terminal_id, false);
  if (!target) return std::move(target).take_error();
  // A stopped terminal has no subscriptions, so detaching with the ID that attach returned for it
  // simply succeeds.
  if (target->session) target->session->output.unsubscribe(std::string(subscription_id));
  return {};
}

}  // namespace corvanta
