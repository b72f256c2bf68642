/*
 * Checks the scrollback journal from its bytes on disk up to its part in saving and loading
 * history. The tests build journals by hand from the magic and numbered frames, then compare what
 * recovery leaves in the store and in the file. Recovery continues from the sequence already
 * stored: older frames are skipped, the next one is appended, and a missing one is an error. A
 * tail cut short is trimmed, while other damage is reported and the file kept. The last tests
 * cover the order between writers and saves, first in the ledger alone and then with a real
 * recorder and saves running at once.
 */
#include "terminals/history/scrollback_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "terminals/history/journal_ledger.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/output_recorder.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/session_threads.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::TempDir;

// Eight bytes at the start of every journal; the sizes expected below count them.
const std::string kMagic = "CVOUT01\n";

// Encodes the low byte first: `le(258, 2)` gives the bytes 2 and 1. At most eight bytes may be
// asked for, since a wider shift is undefined.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Twelve bytes in all, and the length counts the data only. Taking the length as a number lets a
// test announce more data than it writes.
std::string frame_header(std::uint64_t sequence, std::uint64_t length) {
  return le(sequence, 8) + le(length, 4);
}

std::string frame(std::uint64_t sequence, const std::string& data) {
  return frame_header(sequence, data.size()) + data;
}

// Uses `lstat`, so a symbolic link would be measured itself and not its target.
std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return static_cast<std::uint64_t>(info.st_size);
}

// Gives each test its own data folder with the scrollback folder in place. `store` stands for the
// output already read from history: a test fills it first, and `recover` adds to it, so results
// carry over between calls within one test.
class ScrollbackJournal : public ::testing::Test {
 protected:
  ScrollbackJournal() { EXPECT_EQ(::mkdir(dir.file("terminal-scrollback").c_str(), 0700), 0); }

  std::string path(const std::string& id) { return journal_path(dir.path(), id).value(); }

  void write_journal(const std::string& id, const std::string& bytes) {
    testing::write_file(path(id), bytes);
  }

  // Recovery over records with the given IDs.
  Status recover(const std::vector<std::string>& ids) {
    std::map<std::string, TerminalRecord> registry;
    // Only the ID is filled in; the other fields of the record keep their defaults.
    for (const auto& id : ids) registry[id].id = id;
    return recover_journals(dir.path(), registry, store);
  }

  TempDir dir;
  std::map<std::string, StoredOutput> store;
};

TEST_F(ScrollbackJournal, PathNeedsASafeTerminalId) {
  EXPECT_EQ(journal_path("/data", "Ab_9-z").value(), "/data/terminal-scrollback/Ab_9-z.journal");
  EXPECT_TRUE(journal_path("/data", std::string(200, 'a')));
  // The refused names include one byte over the 200 limit, path separators, dots, a space and
  // bytes outside ASCII. The last one passes its length, because a plain literal would end at the
  // zero byte and become the valid ID "a".
  for (std::string id : {std::string(), std::string(201, 'a'), std::string("a/b"),
                         std::string("a.b"), std::string(".."), std::string("a b"),
                         std::string("caf\xC3\xA9"), std::string("a\0b", 3)}) {
    auto result = journal_path("/data", id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "terminal ID was not safe for scrollback persistence");
  }
}

TEST_F(ScrollbackJournal, AppendWritesTheMagicOnceThenLittleEndianFrames) {
  // All eight bytes of this sequence differ, so a wrong byte order cannot go unnoticed.
  auto first = append_journal_frame(dir.path(), "t", "hello", 0x0102030405060708ull);
  ASSERT_TRUE(first) << first.error();
  // The returned size is that of the whole file: 8 for the magic, 12 for the header and 5 for the
  // data.
  EXPECT_EQ(*first, 25u);
  auto second = append_journal_frame(dir.path(), "t", "", 9);
  ASSERT_TRUE(second) << second.error();
  // An empty chunk still takes a frame, so the file grows by the 12 header bytes alone.
  EXPECT_EQ(*second, 37u);
  // The header is spelled out here instead of built with `frame`, so that the byte order is
  // checked against fixed bytes. Its length is given because it holds zero bytes.
  EXPECT_EQ(testing::read_file(path("t")),
            kMagic + std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x05\x00\x00\x00", 12) + "hello" +
                frame(9, ""));
  struct stat info {};
  ASSERT_EQ(::stat(path("t").c_str(), &info), 0);
  // Terminal output can be private, so only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ScrollbackJournal, AppendReturnsTheSizeThatTriggersACheckpoint) {
  auto size = append_journal_frame(dir.path(), "t", std::string(kJournalCheckpointBytes, 'x'), 1);
  ASSERT_TRUE(size) << size.error();
  // The 20 extra bytes are the magic and one frame header. The limit is passed by the data alone,
  // and the append still succeeds; acting on the size is left to the caller.
  EXPECT_EQ(*size, kJournalCheckpointBytes + 20);
  EXPECT_EQ(*size, file_size(path("t")));
}

TEST_F(ScrollbackJournal, DeletedJournalIsRecreatedWithTheMagic) {
  // These calls share no writer object, so each append has to find out from the file whether the
  // magic is needed.
  ASSERT_TRUE(append_journal_frame(dir.path(), "t", "one", 1));
  ASSERT_EQ(::unlink(path("t").c_str()), 0);
  ASSERT_TRUE(append_journal_frame(dir.path(), "t", "two", 2));
  EXPECT_EQ(testing::read_file(path("t")), kMagic + frame(2, "two"));
}

TEST_F(ScrollbackJournal, AppendRefusesSymbolicLinksAndUnsafeIds) {
  testing::write_file(dir.file("target"), "keep");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), path("t").c_str()), 0);
  // The link points to an existing, writable file, so following it would succeed and spoil "keep".
  auto linked = append_journal_frame(dir.path(), "t", "x", 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "could not open terminal scrollback journal: Too many levels of symbolic links "
            "(os error 40)");
  EXPECT_EQ(testing::read_file(dir.file("target")), "keep");

  auto unsafe = append_journal_frame(dir.path(), "../t", "x", 1);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "terminal ID was not safe for scrollback persistence");
}

// A frame cut short by a write error would hide every later frame from
// recovery, so it must not stay in the file.
TEST_F(ScrollbackJournal, FailedAppendLeavesNoPartialFrame) {
  ASSERT_TRUE(append_journal_frame(dir.path(), "t", "ok", 1));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error the append can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The file holds 8 + 12 + 2 = 22 bytes, so 18 more fit: the 12 byte header and 6 of the 100 data
  // bytes.
  small.rlim_cur = 40;  // room for the header but not the data
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so it is lifted before any assertion can leave the
  // test. Only the soft limit was lowered, which is why it can be raised again.
  auto failed = append_journal_frame(dir.path(), "t", std::string(100, 'x'), 2);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "could not save live terminal scrollback: File too large (os error 27)");
  EXPECT_EQ(testing::read_file(path("t")), kMagic + frame(1, "ok"));
  // Sequence 2 is used again because the failed frame left nothing behind. Recovery then finds 1
  // and 2 with no gap.
  ASSERT_TRUE(append_journal_frame(dir.path(), "t", "next", 2));
  ASSERT_TRUE(recover({"t"}));
  EXPECT_EQ(store["t"].bytes, "oknext");
}

TEST_F(ScrollbackJournal, TornMagicIsTruncatedToNothing) {
  // The first four bytes of the magic, as left by a crash during the very first write. No frame
  // can have followed, so nothing is lost by emptying the file.
  write_journal("t", "CVOU");
  ASSERT_TRUE(recover({"t"}));
  EXPECT_EQ(file_size(path("t")), 0u);
  // Checked without indexing, since `store["t"]` would itself create an entry.
  EXPECT_TRUE(store.empty());
}

TEST_F(ScrollbackJournal, WrongHeaderIsMalformed) {
  // "ABC" is shorter than the magic but is not its beginning, so it counts as foreign content and
  // not as a torn write. The file is left as it was in both cases.
  for (std::string bytes : {std::string("ABC"), std::string("CVOUT02\n") + frame(1, "x")}) {
    write_journal("t", bytes);
    auto result = recover({"t"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "terminal scrollback journal for t was malformed");
    EXPECT_EQ(testing::read_file(path("t")), bytes);
  }
}

TEST_F(ScrollbackJournal, TornFrameIsCutBackToTheLastWholeFrame) {
  // The second frame announces 100 bytes and has 40. The cut falls after 8 + 12 + 5 = 25 bytes,
  // where the first frame ends.
  write_journal("t", kMagic + frame(1, "hello") + frame_header(2, 100) + std::string(40, 'y'));
  write_journal("u", kMagic + frame(1, "abc") + "12345");  // fewer than 12 trailing bytes
  ASSERT_TRUE(recover({"t", "u"}));
  EXPECT_EQ(store["t"].bytes, "hello");
  EXPECT_EQ(store["t"].sequence, 1u);
  EXPECT_EQ(testing::read_file(path("t")), kMagic + frame(1, "hello"));
  EXPECT_EQ(store["u"].bytes, "abc");
  EXPECT_EQ(testing::read_file(path("u")), kMagic + frame(1, "abc"));
}

TEST_F(ScrollbackJournal, FramesAlreadyInTheHistoryAreSkipped) {
  // The history already covers everything up to sequence 6, so frames 5 and 6 would repeat output
  // and only 7 is added. Such leftovers occur when the application dies after a save but before
  // the journal is deleted.
  store["t"] = {"old", 6};
  const std::string journal = kMagic + frame(5, "five") + frame(6, "six") + frame(7, "seven");
  write_journal("t", journal);
  ASSERT_TRUE(recover({"t"}));
  EXPECT_EQ(store["t"].bytes, "oldseven");
  EXPECT_EQ(store["t"].sequence, 7u);
  // Skipped frames stay in the file, because recovery rewrites only a torn end.
  EXPECT_EQ(testing::read_file(path("t")), journal);
}

TEST_F(ScrollbackJournal, SequenceGapFails) {
  store["t"] = {"old", 6};
  // After 6 the next new frame must be 7, so 9 means that two chunks are missing.
  write_journal("t", kMagic + frame(9, "nine"));
  // Without stored output the count starts at 1, which makes the first frame valid and the third
  // sequence the gap.
  write_journal("u", kMagic + frame(1, "a") + frame(3, "c"));
  auto gap = recover({"t"});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), "terminal scrollback journal for t had a sequence gap");
  EXPECT_EQ(store["t"].bytes, "old");
  auto later_gap = recover({"u"});
  ASSERT_FALSE(later_gap);
  EXPECT_EQ(later_gap.error(), "terminal scrollback journal for u had a sequence gap");
}

TEST_F(ScrollbackJournal, OversizedFrameFailsEvenWhenTheFileEndsEarly) {
  // The length is one byte over the limit of 1048576 and the data is short as well. The size error
  // must win: treated as torn, the frame would be cut off silently.
  const std::string journal = kMagic + frame_header(1, 1048577) + "abc";
  write_journal("t", journal);
  auto result = recover({"t"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "terminal scrollback journal for t had an oversized frame");
  EXPECT_EQ(testing::read_file(path("t")), journal);

  // A frame of exactly the limit is still accepted.
  write_journal("u", kMagic + frame(1, std::string(1048576, 'm')));
  ASSERT_TRUE(recover({"u"}));
  EXPECT_EQ(store["u"].bytes.size(), 1048576u);
}

TEST_F(ScrollbackJournal, ReplayKeepsTheNewestMebibyte) {
  // The store is full, so adding four bytes pushes out the four oldest. "tail" then starts at
  // 1048576 - 4 = 1048572.
  store["t"] = {std::string(1048576, 'a'), 1};
  write_journal("t", kMagic + frame(2, "tail"));
  ASSERT_TRUE(recover({"t"}));
  ASSERT_EQ(store["t"].bytes.size(), 1048576u);
  EXPECT_EQ(store["t"].bytes.substr(1048572), "tail");
  EXPECT_EQ(store["t"].bytes.substr(0, 4), "aaaa");
}

TEST_F(ScrollbackJournal, OnlyRegularFilesWithinTheLimitAreRead) {
  // The target is a valid journal, so the refusal can only be due to the link.
  testing::write_file(dir.file("elsewhere"), kMagic + frame(1, "x"));
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  for (std::string id : {"link", "dir"}) {
    auto result = recover({id});
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "terminal scrollback journal for " + id + " was not a regular file");
  }

  write_journal("big", kMagic);
  // One byte over 16 MiB. The magic is correct, so the size is the only reason to refuse the file.
  ASSERT_EQ(::truncate(path("big").c_str(), 16777217), 0);  // sparse
  auto big = recover({"big"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "terminal scrollback journal for big exceeded its recovery limit");
}

TEST_F(ScrollbackJournal, MissingOrEmptyJournalsChangeNothing) {
  store["t"] = {"kept", 4};
  write_journal("e", "");
  ASSERT_TRUE(recover({"t", "e"}));
  // Counted before any indexing: the empty journal of "e" must not create an entry.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store["t"].bytes, "kept");
  EXPECT_EQ(store["t"].sequence, 4u);
}

TEST_F(ScrollbackJournal, UnsafeRecordIdFailsWithOrWithoutAJournal) {
  // Neither ID has a file, so the error comes from the check of the ID itself.
  auto result = recover({"ok", "a/b"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "terminal ID was not safe for scrollback persistence");
}

TEST_F(ScrollbackJournal, StartupReplaysJournalsAndTheFirstSaveFoldsThemIn) {
  testing::write_file(dir.file("terminals.json"), R"({"version":1,"terminals":[
    {"id":"t","scopeId":"s","deviceId":"d","workspaceId":"w","channelId":"c","title":"T",
     "provider":"codex","cwd":"/","status":"running","createdAt":1,"updatedAt":1}],
    "outputs":[{"terminalId":"t","scopeId":"s","deviceId":"d","sequence":6,
     "outputBase64":"b2xk"}]})");
  // Holds one frame of each kind: 6 is already in the history, 7 is new, and 8 announces 50 bytes
  // that never came.
  write_journal("t", kMagic + frame(6, "dup") + frame(7, "+seven") + frame_header(8, 50));
  auto loaded = load_history(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->output_store.at("t").bytes, "old+seven");
  EXPECT_EQ(loaded->output_store.at("t").sequence, 7u);
  EXPECT_EQ(testing::read_file(path("t")), kMagic + frame(6, "dup") + frame(7, "+seven"));

  auto runtime = make_runtime_state(true, dir.path());
  *runtime->registry.lock() = loaded->registry;
  *runtime->output_store.lock() = loaded->output_store;
  // The snapshot reaches sequence 7, the last one in the journal, so the save may delete the file.
  // The reload below shows that the output survives without it and is not added twice.
  ASSERT_TRUE(save_history(*runtime));
  EXPECT_FALSE(testing::file_exists(path("t")));
  auto reloaded = load_history(dir.path());
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->output_store.at("t").bytes, "old+seven");
  EXPECT_EQ(reloaded->output_store.at("t").sequence, 7u);
}

TEST_F(ScrollbackJournal, FailedRecoveryLeavesHistoryAndDeviceIdAlone) {
  const std::string history = R"({"version":1,"terminals":[
    {"id":"t","workspaceId":"w","channelId":"c","title":"T","provider":"shell","cwd":"/",
     "status":"exited","createdAt":1,"updatedAt":1}]})";
  testing::write_file(dir.file("terminals.json"), history);
  // The history has no output for this terminal, so the first frame should be 1.
  write_journal("t", kMagic + frame(2, "gap"));
  auto loaded = load_history(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "terminal scrollback journal for t had a sequence gap");
  EXPECT_EQ(testing::read_file(dir.file("terminals.json")), history);
  // A load that fails must not leave a new device ID behind either.
  EXPECT_FALSE(testing::file_exists(dir.file("terminal-device-id")));
}

// Output read in a burst goes down as consecutive frames; a writer whose
// file a save deleted starts a new one with the magic.
TEST_F(ScrollbackJournal, WriterAppendsABurstAndStartsAgainAfterADeletion) {
  JournalWriter writer(dir.path(), "t");
  writer.use_generation(1);
  // The three frames take consecutive numbers from the one given, here 5, 6 and 7, so the next
  // append starts at 8.
  std::vector<std::string_view> burst{"a", "bc", ""};
  auto size = writer.append(burst, 5);
  ASSERT_TRUE(size) << size.error();
  const std::string first = kMagic + frame(5, "a") + frame(6, "bc") + frame(7, "");
  EXPECT_EQ(*size, first.size());
  EXPECT_EQ(testing::read_file(path("t")), first);

  ASSERT_EQ(::unlink(path("t").c_str()), 0);
  // The changed generation goes with the deleted file: it tells the writer to start a new journal
  // instead of going on with the old one.
  writer.use_generation(2);
  std::vector<std::string_view> next{"d"};
  ASSERT_TRUE(writer.append(next, 8));
  EXPECT_EQ(testing::read_file(path("t")), kMagic + frame(8, "d"));
}

// A save may delete a journal only when its snapshot holds everything the
// journal does, and never while the journal is being written.
TEST(JournalLedgerTest, DeletesOnlyWhatASaveCommitted) {
  JournalLedger ledger;
  auto runtime = make_runtime_state(true, "/nonexistent");
  // Both deletion calls take this lock as an argument, so code without a save in progress cannot
  // make them.
  SaveLock save(*runtime);
  // A journal the ledger has not heard of may be deleted at any sequence. A granted deletion must
  // be closed with `end_delete`; the refused one below has none.
  EXPECT_TRUE(ledger.begin_delete(save, "never-written", 0));
  ledger.end_delete(save, "never-written");

  std::uint64_t generation = ledger.begin_write("t");
  ledger.end_write("t", 7);
  EXPECT_FALSE(ledger.begin_delete(save, "t", 6));  // frame 7 came after the snapshot
  // The refusal left the file in place, so the writer carries on in the same generation.
  EXPECT_EQ(ledger.begin_write("t"), generation);
  ledger.end_write("t", 8);
  ASSERT_TRUE(ledger.begin_delete(save, "t", 8));

  // A write waits for the deletion to end, then gets a new file.
  std::atomic<std::uint64_t> after{0};
  // The write cannot begin before `end_delete`, whichever thread gets there first, so both orders
  // give a new generation.
  std::thread writer([&] { after = ledger.begin_write("t"); });
  ledger.end_delete(save, "t");
  writer.join();
  EXPECT_NE(after.load(), generation);

  // The write in progress holds a deletion back until it ends.
  std::atomic<bool> deleted{false};
  // The write begun by the other thread is still open here. It ends at 9, which a snapshot up to
  // 100 covers, so the waiting deletion is then granted.
  std::thread saver([&] { deleted = ledger.begin_delete(save, "t", 100); });
  ledger.end_write("t", 9);
  saver.join();
  EXPECT_TRUE(deleted.load());
  ledger.end_delete(save, "t");
}

// Output is journaled while saves run back to back, with no lock shared
// between the two: whenever the application dies, the history plus the
// journal hold every chunk that was shown.
TEST_F(ScrollbackJournal, ConcurrentSavesNeverLoseRecordedOutput) {
  auto runtime = make_runtime_state(true, dir.path());
  TerminalRecord record;
  record.id = "t";
  record.workspace_id = "w";
  record.channel_id = "c";
  record.title = "T";
  record.cwd = "/";
  record.status = TerminalStatus::running;
  (*runtime->registry.lock())["t"] = record;
  auto session = std::make_shared<LiveSession>();
  session->terminal_id = "t";
  runtime->sessions.lock()->live["t"] = session;
  // Puts the terminal into the history before any output exists. Recovery goes by the records, so
  // a journal without one would not be replayed.
  ASSERT_TRUE(save_history(*runtime));

  constexpr int kBursts = 60;
  std::string expected;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto recorder = make_output_recorder(runtime, session);
    for (int i = 0; i < kBursts; ++i) {
      // The views only point at these strings, which therefore live until `record` returns. Each
      // burst has two chunks and uses two sequence numbers.
      std::vector<std::string> owned{"<" + std::to_string(i) + ">", "."};
      std::vector<std::string_view> chunks(owned.begin(), owned.end());
      recorder->record(chunks);
    }
    done = true;
  });
  for (int i = 0; i < kBursts; ++i) expected += "<" + std::to_string(i) + ">.";
  int saves = 0;
  // At least three saves run even if the reader finishes first.
  while (!done || saves < 3) {
    auto saved = save_history(*runtime);
    if (!saved) {
      ADD_FAILURE() << saved.error();
      // Leaves the loop and not the test: destroying a thread that was not joined would end the
      // process.
      break;
    }
    ++saves;
  }
  reader.join();

  auto loaded = load_history(dir.path());  // as if the application had died here
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->output_store.at("t").bytes, expected);
  // 60 bursts of two chunks end at sequence 120. A lost chunk would show as a gap or as missing
  // text, a repeated one as extra text.
  EXPECT_EQ(loaded->output_store.at("t").sequence, static_cast<std::uint64_t>(2 * kBursts));
}

}  // namespace
}  // namespace corvanta
