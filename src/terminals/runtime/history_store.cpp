#include "terminals/runtime/history_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/file_write.h"
#include "common/json_error_text.h"
#include "common/system_error.h"
#include "terminals/history/device_identity.h"
#include "terminals/history/history_file.h"
#include "terminals/history/output_ring.h"
#include "terminals/history/scrollback_journal.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {
namespace {

constexpr std::string_view kChangedEvent = "corvanta-terminal-changed";

// The journals hold terminal output, so their directory is the user's alone
// like the data directory: created 0700, and one left readable to others by
// an earlier build is tightened. A symbolic link is used as it is.
Status create_scrollback_dir(const std::string& data_dir) {
  const std::string path = data_dir + "/terminal-scrollback";
  auto failed = [](int err) {
    return fail("could not create the terminal scrollback journal: " + os_error_text(err));
  };
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return failed(ec.value());
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return failed(errno);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return failed(errno);
  if (S_ISLNK(info.st_mode)) {
    if (::stat(path.c_str(), &info) != 0) return failed(errno);
    if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), 0700) != 0) {
    return failed(errno);
  }
  return {};
}

// The loaded tables: records by ID, then each stored output checked
// against its record.
Status fill_tables(StoredTerminals history, LoadedHistory& loaded) {
  for (auto& record : history.terminals) {
    std::string id = record.id;
    if (!loaded.registry.emplace(std::move(id), std::move(record)).second) {
      return fail("terminal history contains duplicate terminal IDs");
    }
  }
  for (const auto& output : history.outputs) {
    auto record = loaded.registry.find(output.terminal_id);
    if (record == loaded.registry.end()) {
      return fail("terminal history contains orphaned scrollback");
    }
    if (record->second.scope_id != output.scope_id ||
        record->second.device_id != output.device_id) {
      return fail("terminal history scrollback ownership did not match its record");
    }
    auto bytes = base64_decode(*output.output_base64);
    if (!bytes) return fail("terminal scrollback was not valid base64");
    if (bytes->size() > kScrollbackLimit) {
      return fail("terminal scrollback exceeded its persisted limit");
    }
    // Canonical Base64 decodes and encodes to the same text, so the loaded
    // text serves the next save as it is.
    StoredOutput stored{std::move(*bytes), output.sequence, output.output_base64};
    if (!loaded.output_store.emplace(output.terminal_id, std::move(stored)).second) {
      return fail("terminal history contains duplicate scrollback");
    }
  }
  return {};
}

// What a save writes, taken from the tables one lock at a time, never two.
StoredTerminals snapshot(RuntimeState& runtime) {
  StoredTerminals history;
  {
    auto registry = runtime.registry.lock();
    history.terminals.reserve(registry->size());
    for (const auto& [id, record] : *registry) history.terminals.push_back(record);
  }
  std::stable_sort(history.terminals.begin(), history.terminals.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });

  std::map<std::string_view, const TerminalRecord*> owners;
  for (const auto& record : history.terminals) owners.emplace(record.id, &record);
  std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> live_sessions;
  {
    auto sessions = runtime.sessions.lock();
    live_sessions.assign(sessions->live.begin(), sessions->live.end());
    // A session being stopped has not yet handed its output to the store.
    for (const auto& [id, session] : sessions->stopping) {
      if (session) live_sessions.emplace_back(id, session);
    }
  }
  auto live = [&](const std::string& id) {
    return std::any_of(live_sessions.begin(), live_sessions.end(),
                       [&](const auto& session) { return session.first == id; });
  };

  // Encoded straight from the tables: the scrollback is the bulk of a save,
  // and copying it first would double the memory a save touches.
  // std::map orders its keys byte-wise, which is the order the file wants.
  using Encoded = std::pair<std::uint64_t, std::shared_ptr<const std::string>>;
  std::map<std::string, Encoded> encoded;
  {
    auto output_store = runtime.output_store.lock();
    for (auto& [id, output] : *output_store) {
      if (!owners.count(id) || live(id)) continue;
      // A finished terminal's scrollback no longer changes: encoded once.
      if (!output.base64) {
        output.base64 = std::make_shared<const std::string>(base64_encode(output.bytes));
      }
      encoded[id] = {output.sequence, output.base64};
    }
  }
  for (const auto& [id, session] : live_sessions) {
    if (!owners.count(id)) continue;
    StoredOutput output = session->output.snapshot();
    encoded[id] = {output.sequence,
                   std::make_shared<const std::string>(base64_encode(output.bytes))};
  }
  for (auto& [id, output] : encoded) {
    const TerminalRecord& owner = *owners.at(id);
    // Every text here came from base64_encode, or from the file through a
    // successful base64_decode.
    history.outputs.push_back(StoredTerminalOutput{id, owner.scope_id, owner.device_id,
                                                   output.first, std::move(output.second), true});
  }
  return history;
}

// A journal goes only when the save holds everything in it: output flushed
// to a journal after the snapshot stays until the next save.
void clear_committed_journals(RuntimeState& runtime, const SaveLock& save,
                              const StoredTerminals& history) {
  std::map<std::string_view, std::uint64_t> committed;
  for (const auto& output : history.outputs) committed[output.terminal_id] = output.sequence;
  for (const auto& record : history.terminals) {
    auto path = journal_path(runtime.data_dir, record.id);
    if (!path) continue;  // such a record can never have had a journal
    auto found = committed.find(record.id);
    const std::uint64_t newest_committed = found == committed.end() ? 0 : found->second;
    if (!runtime.journals.begin_delete(save, record.id, newest_committed)) {
      continue;
    }
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      diag::terminals("could not clear committed scrollback journal: " + last_os_error());
    }
    runtime.journals.end_delete(save, record.id);
  }
}

// A save from its snapshot to the deletion of the journals.
Status save_locked(RuntimeState& runtime, const SaveLock& save) {
  StoredTerminals history = snapshot(runtime);

  std::string document;
  std::vector<std::string_view> pieces;
  try {
    pieces = encode_stored_terminals(history, document);
  } catch (const Json::exception& e) {
    return fail("could not encode terminal history: " + json_error_text(e));
  }

  WriteFailure failure;
  if (!write_file_atomically(runtime.history_path, pieces, &failure)) {
    switch (failure.stage) {
      case WriteStage::prepare:
        return fail("could not prepare terminal history: " + failure.error);
      case WriteStage::write:
        return fail("could not save terminal history: " + failure.error);
      case WriteStage::commit:
        return fail("could not commit terminal history: " + failure.error);
    }
  }
  clear_committed_journals(runtime, save, history);
  return {};
}

}  // namespace

Result<LoadedHistory> load_history(const std::string& data_dir) {
  if (auto created = create_scrollback_dir(data_dir); !created) {
    return std::move(created).take_error();
  }

  LoadedHistory loaded;
  std::string text;
  int err = read_file(data_dir + "/terminals.json", &text);
  if (err != 0 && err != ENOENT) {
    return fail("could not read terminal history: " + os_error_text(err));
  }
  if (err == 0) {
    auto history = parse_stored_terminals(text);
    if (!history) {
      return fail("terminal history is malformed; it was left untouched: " + history.error());
    }
    if (history->version != kHistoryVersion) {
      return fail("terminal history version " + std::to_string(history->version) +
                  " is not supported");
    }
    if (auto filled = fill_tables(std::move(*history), loaded); !filled) {
      return std::move(filled).take_error();
    }
  }

  if (auto recovered = recover_journals(data_dir, loaded.registry, loaded.output_store);
      !recovered) {
    return std::move(recovered).take_error();
  }
  auto device_id = load_or_create_terminal_device_id(data_dir);
  if (!device_id) return std::move(device_id).take_error();
  loaded.device_id = std::move(*device_id);
  return loaded;
}

Status save_history(RuntimeState& runtime) {
  SaveLock save(runtime);
  return save_locked(runtime, save);
}

Result<bool> save_history_unless_busy(RuntimeState& runtime) {
  auto save = SaveLock::try_take(runtime);
  if (!save) return false;
  if (auto saved = save_locked(runtime, *save); !saved) return std::move(saved).take_error();
  return true;
}

Result<TerminalRecord> update_record(RuntimeState& runtime, const std::string& terminal_id,
                                     const std::function<void(TerminalRecord&)>& change) {
  TerminalRecord copy;
  {
    auto registry = runtime.registry.lock();
    auto found = registry->find(terminal_id);
    if (found == registry->end()) return fail("terminal not found");
    change(found->second);
    found->second.updated_at = now_millis();
    copy = found->second;
  }
  if (auto saved = save_history(runtime); !saved) return std::move(saved).take_error();
  announce_record(runtime, copy);
  return copy;
}

Result<TerminalRecord> insert_record(RuntimeState& runtime, TerminalRecord record) {
  record.updated_at = now_millis();
  {
    auto registry = runtime.registry.lock();
    registry->insert_or_assign(record.id, record);
  }
  if (auto saved = save_history(runtime); !saved) return std::move(saved).take_error();
  announce_record(runtime, record);
  return record;
}

void announce_record(RuntimeState& runtime, const TerminalRecord& record) {
  runtime.emit(kChangedEvent, record_to_json(record));
  if (auto observer = runtime.observer()) observer->record_changed(record);
}

}  // namespace corvanta
