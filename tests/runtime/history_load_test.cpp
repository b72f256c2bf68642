/*
 * Feeds history files to load_history and checks what it returns and what it leaves on disk.
 * Helpers build valid JSON, and each bad case breaks one thing in it, so the expected message
 * points at that one rule. A load that is refused must not change the directory's history or
 * create a device ID. One that succeeds fills the registry and the output store, creates or
 * tightens the scrollback directory and settles the device ID.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "terminals/runtime/history_store.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::TempDir;

// Leaves out keys that a save also writes, such as purpose and exitCode, so these tests show too
// that a record loads without them.
Json record_json(const std::string& id, const std::string& scope = "s",
                 const std::string& device = "d") {
  return Json{{"id", id},           {"scopeId", scope}, {"deviceId", device},  {"workspaceId", "w"},
              {"channelId", "c"},   {"title", "T"},     {"provider", "shell"}, {"cwd", "/"},
              {"status", "exited"}, {"createdAt", 1},   {"updatedAt", 2}};
}

// The default scope and device match those of record_json. The ownership check therefore passes
// unless a case changes one of them.
Json output_json(const std::string& id, const std::string& bytes, std::uint64_t sequence = 1,
                 const std::string& scope = "s", const std::string& device = "d") {
  return Json{{"terminalId", id},
              {"scopeId", scope},
              {"deviceId", device},
              {"sequence", sequence},
              {"outputBase64", base64_encode(bytes)}};
}

Json history_json(std::vector<Json> records, std::vector<Json> outputs) {
  return Json{{"version", 1}, {"terminals", records}, {"outputs", outputs}};
}

// An empty message means that the error is checked for its common prefix only, because the rest is
// the JSON parser's own wording.
struct BadHistoryCase {
  const char* name;
  std::string text;
  std::string message;
};

TEST(HistoryLoad, RefusesBadHistoriesAndLeavesEveryFileUntouched) {
  const std::string malformed = "terminal history is malformed; it was left untouched: ";
  Json bad_base64 = output_json("a", "x");
  bad_base64["outputBase64"] = "eA";  // unpadded
  Json noncanonical = output_json("a", "x");
  // "x" is 0x78, or 01111000. Its first six bits, 011110, are 30, "e"; the last two, filled up
  // with four zero bits, are 0, "A". "B" is 000001, so a lenient decoder would yield the same byte
  // and ignore the set low bit.
  noncanonical["outputBase64"] = "eB==";  // stray low bits ("x" is "eA==")
  // The limit case uses 1,048,577 bytes, one more than 1 MiB. The last case is a valid history
  // except that "a/b" contains a path separator, and the ID has to serve as a journal's file name.
  const std::vector<BadHistoryCase> cases = {
      {"syntax", "{\"version\": 1,", ""},
      {"duplicate key",
       R"({"version":1,"terminals":[{"id":"a","id":"b","workspaceId":"w","channelId":"c",)"
       R"("title":"T","provider":"shell","cwd":"/","status":"exited","createdAt":1,)"
       R"("updatedAt":2}]})",
       malformed + "duplicate field `id`"},
      {"missing terminals", R"({"version":1})", malformed + "missing field `terminals`"},
      {"missing version", R"({"terminals":[]})", malformed + "missing field `version`"},
      {"unknown status",
       [] {
         Json r = record_json("a");
         r["status"] = "zombie";
         return history_json({r}, {}).dump();
       }(),
       malformed + "unknown variant `zombie`, expected one of `starting`, `running`, `stopped`, "
                   "`exited`, `archived`, `failed`, `unknown`"},
      {"record without cwd",
       [] {
         Json r = record_json("a");
         r.erase("cwd");
         return history_json({r}, {}).dump();
       }(),
       malformed + "missing field `cwd`"},
      {"version 2", R"({"version":2,"terminals":[],"outputs":[]})",
       "terminal history version 2 is not supported"},
      {"version 0", R"({"version":0,"terminals":[]})",
       "terminal history version 0 is not supported"},
      {"duplicate IDs", history_json({record_json("a"), record_json("a")}, {}).dump(),
       "terminal history contains duplicate terminal IDs"},
      {"orphaned", history_json({record_json("a")}, {output_json("b", "x")}).dump(),
       "terminal history contains orphaned scrollback"},
      {"scope mismatch",
       history_json({record_json("a")}, {output_json("a", "x", 1, "other", "d")}).dump(),
       "terminal history scrollback ownership did not match its record"},
      {"device mismatch",
       history_json({record_json("a")}, {output_json("a", "x", 1, "s", "other")}).dump(),
       "terminal history scrollback ownership did not match its record"},
      {"unpadded base64", history_json({record_json("a")}, {bad_base64}).dump(),
       "terminal scrollback was not valid base64"},
      {"non-canonical base64", history_json({record_json("a")}, {noncanonical}).dump(),
       "terminal scrollback was not valid base64"},
      {"over 1 MiB",
       history_json({record_json("a")}, {output_json("a", std::string(1048577, 'x'))}).dump(),
       "terminal scrollback exceeded its persisted limit"},
      {"duplicate scrollback",
       history_json({record_json("a")}, {output_json("a", "x"), output_json("a", "y")}).dump(),
       "terminal history contains duplicate scrollback"},
      {"unsafe journal name", history_json({record_json("a/b")}, {}).dump(),
       "terminal ID was not safe for scrollback persistence"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so the checks for files that must not exist cannot be upset
    // by an earlier case.
    TempDir dir;
    testing::write_file(dir.file("terminals.json"), c.text);
    auto loaded = load_history(dir.path());
    ASSERT_FALSE(loaded) << c.name;
    if (c.message.empty()) {
      // rfind with position 0 looks for a match at the very start, so this is a prefix test.
      EXPECT_EQ(loaded.error().rfind(malformed, 0), 0u) << c.name << ": " << loaded.error();
    } else {
      EXPECT_EQ(loaded.error(), c.message) << c.name;
    }
    EXPECT_EQ(testing::read_file(dir.file("terminals.json")), c.text) << c.name;
    // A refused history must stop the load before a device ID is made, or a failed start would
    // leave a new identity behind.
    EXPECT_FALSE(testing::file_exists(dir.file("terminal-device-id"))) << c.name;
    EXPECT_FALSE(testing::file_exists(dir.file("terminals.json.tmp"))) << c.name;
  }
}

TEST(HistoryLoad, MissingFileIsAnEmptyHistoryWithANewDeviceId) {
  TempDir dir;
  auto loaded = load_history(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->registry.empty());
  EXPECT_TRUE(loaded->output_store.empty());
  EXPECT_EQ(loaded->device_id.size(), 36u);
  // The ID is stored exactly as returned, with no newline added.
  EXPECT_EQ(testing::read_file(dir.file("terminal-device-id")), loaded->device_id);
  EXPECT_TRUE(testing::file_exists(dir.file("terminal-scrollback")));
  // Loading does not write an empty history; the file first appears with a save.
  EXPECT_FALSE(testing::file_exists(dir.file("terminals.json")));
}

// Terminal output is private: the journal directory is the user's alone, also
// when an earlier build left it open to others.
TEST(HistoryLoad, ScrollbackDirectoryIsPrivate) {
  auto mode_of = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask keeps the permission, set-ID and sticky bits and drops the file type, which st_mode
    // also holds.
    return info.st_mode & 07777;
  };
  TempDir fresh;
  ASSERT_TRUE(load_history(fresh.path()));
  EXPECT_EQ(mode_of(fresh.file("terminal-scrollback")), 0700u);

  TempDir earlier;
  ASSERT_EQ(::mkdir(earlier.file("terminal-scrollback").c_str(), 0755), 0);
  // The umask can take bits away from mkdir's mode, for example 0755 down to 0700 with a umask of
  // 077. chmod is not subject to it, so the directory is certain to start out open to others.
  ASSERT_EQ(::chmod(earlier.file("terminal-scrollback").c_str(), 0755), 0);
  ASSERT_TRUE(load_history(earlier.path()));
  EXPECT_EQ(mode_of(earlier.file("terminal-scrollback")), 0700u);
}

TEST(HistoryLoad, FillsRegistryAndOutputStore) {
  TempDir dir;
  // Exactly the limit, 1,048,576 bytes, must still load; one byte more is refused above.
  std::string exactly_one_mib(1048576, 'z');
  // The outputs come in the opposite order to the records, so they must be matched by terminal ID
  // and not by position.
  Json text = history_json({record_json("a"), record_json("b")},
                           {output_json("b", exactly_one_mib, 9), output_json("a", "hi", 3)});
  testing::write_file(dir.file("terminals.json"), text.dump(2));
  testing::write_file(dir.file("terminal-device-id"), "dev-1\n");
  auto loaded = load_history(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->registry.size(), 2u);
  EXPECT_EQ(loaded->registry.at("a").title, "T");
  EXPECT_EQ(loaded->output_store.at("a").bytes, "hi");
  EXPECT_EQ(loaded->output_store.at("a").sequence, 3u);
  EXPECT_EQ(loaded->output_store.at("b").bytes, exactly_one_mib);
  EXPECT_EQ(loaded->output_store.at("b").sequence, 9u);
  // An ID already on disk is kept, without its trailing newline, and not replaced by a new one.
  EXPECT_EQ(loaded->device_id, "dev-1");
}

// The outputs key is optional, unlike version and terminals, whose absence makes the file
// malformed.
TEST(HistoryLoad, FileWithoutOutputsLoads) {
  TempDir dir;
  testing::write_file(dir.file("terminals.json"),
                      Json{{"version", 1}, {"terminals", {record_json("a")}}}.dump());
  auto loaded = load_history(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->registry.size(), 1u);
  EXPECT_TRUE(loaded->output_store.empty());
}

TEST(HistoryLoad, UnreadableHistoryAndScrollbackDirectoryAreReported) {
  TempDir dir;
  // A directory in the file's place can be opened but not read as a file. That must be an error,
  // because treating it like a missing file would present an empty history.
  ASSERT_EQ(::mkdir(dir.file("terminals.json").c_str(), 0700), 0);
  auto loaded = load_history(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "could not read terminal history: Is a directory (os error 21)");

  TempDir other;
  // A plain file blocks the directory's name. There is no terminals.json here, so the history step
  // passes and the journal step is the one that fails.
  testing::write_file(other.file("terminal-scrollback"), "");
  auto blocked = load_history(other.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("could not create the terminal scrollback journal: ", 0), 0u)
      << blocked.error();
}

}  // namespace
}  // namespace corvanta
