/*
 * Saves a runtime's records and scrollback to a history file and checks the bytes, file modes,
 * journals and announcements that follow. A save takes the registry and output store, lets live
 * sessions override stored output, writes a temporary file and renames it over the old history;
 * then it deletes the journals of recorded terminals. update_record and insert_record change the
 * registry first, then save, and announce only after the save has succeeded. The fixture catches
 * those announcements through an event emitter and an observer. Several tests put a directory
 * where a file belongs to make one chosen step fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "terminals/history/scrollback_journal.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_state.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::TempDir;

// created_at is a parameter because saved records are sorted by it. Fields not set here keep their
// defaults, which the expected text below shows as shell for the provider and work for the
// purpose.
TerminalRecord make_record(const std::string& id, std::uint64_t created_at) {
  TerminalRecord r;
  r.id = id;
  r.scope_id = "s";
  r.device_id = "d";
  r.workspace_id = "w";
  r.channel_id = "c";
  r.title = "T";
  r.cwd = "/";
  r.status = TerminalStatus::exited;
  r.created_at = created_at;
  r.updated_at = created_at + 1;
  return r;
}

// Records a test failure when stat fails, and then returns 0 from the zeroed struct instead of an
// undefined mode.
mode_t file_mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

struct Emitted {
  std::string event;
  Json payload;
};

// Keeps a copy of each changed record, so a test can compare what was announced with what was
// returned. The other two callbacks are of no interest here and do nothing.
class RecordingObserver : public TerminalObserver {
 public:
  void record_changed(const TerminalRecord& record) override { records.push_back(record); }
  void provider_event(const TerminalRecord&, const ProviderEventEnvelope&) override {}
  void prompt_sent(const TerminalRecord&, const std::string&, const std::string&) override {}
  std::vector<TerminalRecord> records;
};

class HistorySave : public ::testing::Test {
 protected:
  // The runtime is built straight from the directory, without load_history, so the scrollback
  // directory that a load would create has to be made by hand.
  HistorySave() : runtime(make_runtime_state(true, dir.path())) {
    EXPECT_EQ(::mkdir(dir.file("terminal-scrollback").c_str(), 0700), 0);
    runtime->set_event_emitter([this](std::string_view event, const Json& payload) {
      emitted.push_back({std::string(event), payload});
    });
    runtime->set_observer(observer);
  }

  // Stands in for a running terminal: the session holds output under an ID but has no process
  // behind it.
  void add_live_session(const std::string& id, const std::string& bytes, std::uint64_t sequence) {
    auto session = std::make_shared<LiveSession>();
    session->terminal_id = id;
    session->output.restore(StoredOutput{bytes, sequence});
    // The temporary that lock() returns lasts only to the end of the statement, so it is gone
    // before a test goes on to call save_history. The tests fill the registry and output store in
    // the same way.
    runtime->sessions.lock()->live[id] = session;
  }

  std::string history() const { return testing::read_file(runtime->history_path); }

  // Declared before the runtime because members are initialised in this order and the runtime
  // needs the path. It is also destroyed after the runtime.
  TempDir dir;
  std::shared_ptr<RuntimeState> runtime;
  std::vector<Emitted> emitted;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(HistorySave, EmptyHistoryIsWrittenWithEmptyArrays) {
  ASSERT_TRUE(save_history(*runtime));
  // Empty lists are written as [] and not left out, and no newline follows the last brace.
  EXPECT_EQ(history(), "{\n  \"version\": 1,\n  \"terminals\": [],\n  \"outputs\": []\n}");
  EXPECT_EQ(file_mode(runtime->history_path), 0600u);
}

TEST_F(HistorySave, WritesSortedRecordsAndOutputsWithLiveScrollback) {
  // Created at 20 and stored first, yet it must come out after "a", which was created at 10.
  TerminalRecord b = make_record("b", 20);
  b.status = TerminalStatus::running;
  b.process_id = 77;
  b.process_identity = ProcessIdentity{77, 77, 5, "/bin/x"};
  (*runtime->registry.lock())["b"] = b;
  (*runtime->registry.lock())["a"] = make_record("a", 10);
  (*runtime->registry.lock())["a"].exit_code = 0;
  (*runtime->output_store.lock())["b"] = {"hi", 2};
  (*runtime->output_store.lock())["a"] = {"old", 3};
  (*runtime->output_store.lock())["zzz"] = {"orphan", 1};  // no record: dropped
  add_live_session("a", "live", 7);              // replaces the stored "old"
  add_live_session("gone", "x", 1);              // no record: dropped

  ASSERT_TRUE(save_history(*runtime));
  // Missing values are treated in two ways. exitCode and lastError appear as null, while processId
  // and processIdentity are left out, as in "a". An exit code of 0 is written as 0 and not taken
  // for a missing one. The output of "a" has sequence 7, so the sequence comes from the live
  // session together with its bytes.
  const std::string expected = R"({
  "version": 1,
  "terminals": [
    {
      "id": "a",
      "scopeId": "s",
      "deviceId": "d",
      "workspaceId": "w",
      "channelId": "c",
      "title": "T",
      "provider": "shell",
      "purpose": "work",
      "cwd": "/",
      "status": "exited",
      "stopReason": null,
      "providerSessionId": null,
      "providerSessionEstablished": false,
      "resumeCapabilityVerified": false,
      "launchGuardVersion": 0,
      "createdAt": 10,
      "updatedAt": 11,
      "archivedAt": null,
      "exitCode": 0,
      "lastError": null
    },
    {
      "id": "b",
      "scopeId": "s",
      "deviceId": "d",
      "workspaceId": "w",
      "channelId": "c",
      "title": "T",
      "provider": "shell",
      "purpose": "work",
      "cwd": "/",
      "status": "running",
      "stopReason": null,
      "providerSessionId": null,
      "providerSessionEstablished": false,
      "resumeCapabilityVerified": false,
      "processId": 77,
      "processIdentity": {
        "processId": 77,
        "processGroupId": 77,
        "startedAt": 5,
        "executable": "/bin/x"
      },
      "launchGuardVersion": 0,
      "createdAt": 20,
      "updatedAt": 21,
      "archivedAt": null,
      "exitCode": null,
      "lastError": null
    }
  ],
  "outputs": [
    {
      "terminalId": "a",
      "scopeId": "s",
      "deviceId": "d",
      "sequence": 7,
      "outputBase64": "bGl2ZQ=="
    },
    {
      "terminalId": "b",
      "scopeId": "s",
      "deviceId": "d",
      "sequence": 2,
      "outputBase64": "aGk="
    }
  ]
})";
  EXPECT_EQ(history(), expected);
  // The temporary file has become the history file through the rename, so nothing may be left
  // under its name.
  EXPECT_FALSE(testing::file_exists(runtime->history_path + ".tmp"));
  // The in-memory output store is a snapshot source, never changed by a save.
  EXPECT_EQ(runtime->output_store.lock()->at("a").bytes, "old");
}

// The two lists are ordered differently. Creation times x=1, a=2, m=3 give the records x, a, m,
// while the outputs are sorted by terminal ID and give a, m, x.
TEST_F(HistorySave, SortsByCreationTimeNotById) {
  (*runtime->registry.lock())["x"] = make_record("x", 1);
  (*runtime->registry.lock())["m"] = make_record("m", 3);
  (*runtime->registry.lock())["a"] = make_record("a", 2);
  (*runtime->output_store.lock())["x"] = {"1", 1};
  (*runtime->output_store.lock())["m"] = {"2", 1};
  (*runtime->output_store.lock())["a"] = {"3", 1};
  ASSERT_TRUE(save_history(*runtime));
  Json saved = Json::parse(history());
  std::vector<std::string> records, outputs;
  for (const auto& r : saved["terminals"]) records.push_back(r["id"]);
  for (const auto& o : saved["outputs"]) outputs.push_back(o["terminalId"]);
  EXPECT_EQ(records, (std::vector<std::string>{"x", "a", "m"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"a", "m", "x"}));
}

TEST_F(HistorySave, SavedHistoryLoadsBackAndSavesToTheSameBytes) {
  TerminalRecord r = make_record("t1", 5);
  r.stop_reason = StopReason::stopped_by_app_quit;
  // A newline, quotes and a two-byte UTF-8 character must survive JSON escaping. The scrollback
  // below adds a NUL and the byte 0xff, which is not valid UTF-8; base64 carries both, and the
  // explicit length 3 keeps the NUL from ending the string.
  r.last_error = "line\nbreak \"quoted\" \xC3\xA9";
  (*runtime->registry.lock())["t1"] = r;
  (*runtime->output_store.lock())["t1"] = {std::string("\0\x01\xff", 3), 12};
  ASSERT_TRUE(save_history(*runtime));
  // Read now, because the second runtime uses the same directory and its save replaces this file.
  std::string first = history();

  auto loaded = load_history(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->registry.at("t1"), r);
  EXPECT_EQ(loaded->output_store.at("t1").bytes, std::string("\0\x01\xff", 3));
  auto again = make_runtime_state(true, dir.path());
  *again->registry.lock() = loaded->registry;
  *again->output_store.lock() = loaded->output_store;
  ASSERT_TRUE(save_history(*again));
  // Equal bytes show that nothing is lost, reordered or newly stamped on the way through a load
  // and a save.
  EXPECT_EQ(history(), first);
}

TEST_F(HistorySave, DeletesJournalsOfRecordedTerminalsOnly) {
  (*runtime->registry.lock())["a"] = make_record("a", 1);
  (*runtime->registry.lock())["no/journal"] = make_record("no/journal", 2);
  // Neither terminal with a journal has stored output. "stranger" has no record, so its journal
  // must stay. "no/journal" cannot name a journal file, and the save has to succeed in spite of
  // it.
  ASSERT_TRUE(append_journal_frame(dir.path(), "a", "x", 1));
  ASSERT_TRUE(append_journal_frame(dir.path(), "stranger", "y", 1));
  ASSERT_TRUE(save_history(*runtime));
  EXPECT_FALSE(testing::file_exists(*journal_path(dir.path(), "a")));
  EXPECT_TRUE(testing::file_exists(*journal_path(dir.path(), "stranger")));
}

TEST_F(HistorySave, ReplacesALooseTemporaryFileAndKeepsModeTight) {
  testing::write_file(runtime->history_path + ".tmp", "stale");
  // A rename keeps the mode of the file it moves. If a leftover temporary file were reused with
  // mode 0644, the history would become readable by others.
  ASSERT_EQ(::chmod((runtime->history_path + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(save_history(*runtime));
  EXPECT_EQ(file_mode(runtime->history_path), 0600u);
}

TEST_F(HistorySave, FailedSaveKeepsThePreviousFileAndTheJournals) {
  (*runtime->registry.lock())["a"] = make_record("a", 1);
  ASSERT_TRUE(save_history(*runtime));
  const std::string before = history();
  (*runtime->registry.lock())["a"].title = "changed";
  ASSERT_TRUE(append_journal_frame(dir.path(), "a", "x", 1));

  // Opening a directory for writing fails, so the save stops before it has touched the old
  // history.
  ASSERT_EQ(::mkdir((runtime->history_path + ".tmp").c_str(), 0700), 0);
  auto prepare = save_history(*runtime);
  ASSERT_FALSE(prepare);
  EXPECT_EQ(prepare.error(), "could not prepare terminal history: Is a directory (os error 21)");
  ASSERT_EQ(::rmdir((runtime->history_path + ".tmp").c_str()), 0);

  // A non-empty directory in place of the target refuses the rename.
  TempDir elsewhere;
  // A second runtime in its own directory, so this failure cannot disturb the files checked at the
  // end. Here the temporary file can be written, and the rename is the step that fails.
  auto blocked = make_runtime_state(true, elsewhere.path());
  ASSERT_EQ(::mkdir(blocked->history_path.c_str(), 0700), 0);
  testing::write_file(blocked->history_path + "/keep", "");
  auto commit = save_history(*blocked);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), "could not commit terminal history: Is a directory (os error 21)");

  // The title was changed in memory before the failed save, so equal bytes show that none of the
  // change reached the disk.
  EXPECT_EQ(history(), before);
  // The old history lacks the output in this journal, so deleting it after a failed save would
  // lose that output.
  EXPECT_TRUE(testing::file_exists(*journal_path(dir.path(), "a")));
}

TEST_F(HistorySave, UpdateRecordStampsSavesEmitsAndNotifies) {
  (*runtime->registry.lock())["a"] = make_record("a", 1);
  std::uint64_t before = now_millis();
  auto updated = update_record(*runtime, "a", [](TerminalRecord& r) {
    r.status = TerminalStatus::failed;
    r.last_error = "nope";
  });
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->status, TerminalStatus::failed);
  // make_record set updated_at to 2, so this holds only if the update put in the current time.
  EXPECT_GE(updated->updated_at, before);
  EXPECT_EQ(runtime->registry.lock()->at("a"), *updated);

  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "corvanta-terminal-changed");
  // The emitter, the observer and the caller must get the same record, with its new timestamp.
  EXPECT_EQ(emitted[0].payload, record_to_json(*updated));
  ASSERT_EQ(observer->records.size(), 1u);
  EXPECT_EQ(observer->records[0], *updated);
  EXPECT_EQ(Json::parse(history())["terminals"][0]["lastError"], "nope");
}

TEST_F(HistorySave, UpdateRecordFailuresAnnounceNothing) {
  // FAIL in the callback shows that it is not run for an unknown ID. No save is attempted either,
  // so no history file appears.
  auto missing = update_record(*runtime, "nobody", [](TerminalRecord&) { FAIL(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "terminal not found");
  EXPECT_FALSE(testing::file_exists(runtime->history_path));

  (*runtime->registry.lock())["a"] = make_record("a", 1);
  ASSERT_EQ(::mkdir((runtime->history_path + ".tmp").c_str(), 0700), 0);
  auto unsaved = update_record(*runtime, "a", [](TerminalRecord& r) { r.title = "new"; });
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "could not prepare terminal history: Is a directory (os error 21)");
  // A failed save does not roll back the change in memory. The caller gets the error, and neither
  // the emitter nor the observer hears of the change.
  EXPECT_EQ(runtime->registry.lock()->at("a").title, "new");  // the next save writes it
  EXPECT_TRUE(emitted.empty());
  EXPECT_TRUE(observer->records.empty());
}

TEST_F(HistorySave, InsertRecordReplacesAndAnnounces) {
  (*runtime->registry.lock())["a"] = make_record("a", 1);
  TerminalRecord replacement = make_record("a", 1);
  replacement.title = "second";
  auto inserted = insert_record(*runtime, replacement);
  ASSERT_TRUE(inserted) << inserted.error();
  // The size stays 1 because a record with an existing ID takes the old one's place. The load
  // refuses a file with duplicate IDs.
  EXPECT_EQ(runtime->registry.lock()->size(), 1u);
  EXPECT_EQ(runtime->registry.lock()->at("a").title, "second");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload["title"], "second");
  // A replacement is announced once, like an update, and not as a removal followed by an
  // insertion.
  EXPECT_EQ(observer->records.size(), 1u);
  EXPECT_EQ(Json::parse(history())["terminals"][0]["title"], "second");
}

}  // namespace
}  // namespace corvanta
