// Start-up of the real executable against a temporary data directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdint>
#include <functional>

#include "app/startup.h"
#include "test_support.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Accepts "1", or "true" in any letter case, after trimming white space at both ends. "1 1" stays
// off because only the ends are trimmed, and a null pointer counts as off.
TEST(Startup, TerminalSwitch) {
  EXPECT_TRUE(terminals_enabled("1"));
  EXPECT_TRUE(terminals_enabled("true"));
  EXPECT_TRUE(terminals_enabled(" TRUE "));
  EXPECT_TRUE(terminals_enabled("\tTrue\n"));
  for (const char* off : {"", "yes", "on", "2", "0", "false", "1 1"}) {
    EXPECT_FALSE(terminals_enabled(off)) << off;
  }
  EXPECT_FALSE(terminals_enabled(nullptr));
}

// A data directory under a temporary home, and the app started on it.
class AppStart : public ::testing::Test {
 protected:
  // The application adds its own folder name beneath XDG_DATA_HOME, so paths built here must match
  // the environment set in options().
  std::string data_dir() const { return home_.file("data") + "/com.corvanta.desktop.beta"; }
  std::string history() const { return data_dir() + "/terminals.json"; }
  std::string journal(const std::string& id) const {
    return data_dir() + "/terminal-scrollback/" + id + ".journal";
  }

  // For tests that plant files before the first start, when the application has not yet made its
  // directories.
  void prepare() {
    ASSERT_EQ(system(("mkdir -p '" + data_dir() + "/terminal-scrollback'").c_str()), 0);
  }

  // `terminals` is the raw text of the switch, so a test can pass a spelling such as " TRUE " or
  // an off value; the default turns terminals on.
  testing::ProcessOptions options(std::optional<std::string> terminals = "1") const {
    testing::ProcessOptions o;
    o.env["HOME"] = home_.path();
    o.env["XDG_DATA_HOME"] = home_.file("data");
    o.env["CORVANTA_ENABLE_DESKTOP_TERMINALS"] = terminals;
    o.timeout = 15s;
    return o;
  }

  // Starts the app, waits for `ready`, then asks it to exit.
  testing::ProcessResult start_and_stop(const std::function<bool()>& ready,
                                        std::optional<std::string> terminals = "1") {
    testing::BackgroundProcess app({testing::corvanta_executable()}, options(terminals));
    // The UI address appears once the shell handles exit signals.
    bool became_ready = testing::wait_until(
        [&] { return ready() && testing::file_exists(data_dir() + "/ui-address"); }, 10s);
    // Sent even when the wait failed, so the process is told to stop before the expectation below
    // reports the failure with its stderr.
    app.signal(SIGTERM);
    auto result = app.wait(10s);
    EXPECT_TRUE(became_ready) << app.err();
    return result.value_or(testing::ProcessResult{});
  }

  TempDir home_;
};

// "yes" is not an accepted spelling, so the application starts with terminals off: it makes its
// data directory but neither the history nor the device id.
TEST_F(AppStart, DisabledTerminalsTouchNoHistory) {
  auto result = start_and_stop([&] { return testing::file_exists(data_dir()); }, "yes");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(testing::file_exists(history()));
  EXPECT_FALSE(testing::file_exists(data_dir() + "/terminal-device-id"));
}

TEST_F(AppStart, FirstStartWritesAnEmptyHistoryAndADeviceId) {
  auto result = start_and_stop([&] { return testing::file_exists(history()); }, " TRUE ");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Compares the whole text, so the indentation, the field order and the missing final newline are
  // all part of what is checked.
  EXPECT_EQ(testing::read_file(history()),
            "{\n  \"version\": 1,\n  \"terminals\": [],\n  \"outputs\": []\n}");
  struct stat info {};
  ASSERT_EQ(stat(history().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string device_id = testing::read_file(data_dir() + "/terminal-device-id");
  EXPECT_EQ(device_id.size(), 36u) << device_id;
}

TEST_F(AppStart, BadFilesStopStartUpAndStayUntouched) {
  struct Case {
    std::string file;
    std::string contents;
    std::string message;
  };
  // A message that ends in a colon and a space leaves the parser's own detail unchecked. The
  // device id row shows that a file holding only white space counts as empty.
  const Case cases[] = {
      {"terminals.json", R"({"version":2,"terminals":[]})",
       "terminal history version 2 is not supported"},
      {"terminals.json", R"({"version":1,"terminals":[)",
       "terminal history is malformed; it was left untouched: "},
      {"terminals.json", R"({"version":1,"version":1,"terminals":[]})",
       "terminal history is malformed; it was left untouched: duplicate field `version`"},
      {"terminal-device-id", "  \n", "terminal device ID is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each row gets its own home in place of the fixture's; otherwise the device id row would also
    // find the broken terminals.json of the row before it.
    TempDir home;
    testing::ProcessOptions o = options();
    o.env["HOME"] = home.path();
    o.env["XDG_DATA_HOME"] = home.file("data");
    const std::string dir = home.file("data") + "/com.corvanta.desktop.beta";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    testing::write_file(dir + "/" + c.file, c.contents);
    auto result = testing::run_process({testing::corvanta_executable()}, o);
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(testing::read_file(dir + "/" + c.file), c.contents);
    EXPECT_FALSE(testing::file_exists(dir + "/terminals.json.tmp"));
  }
}

TEST_F(AppStart, UncreatableDataDirectoryStopsStartUp) {
  // A regular file in the parent's place makes creation fail even for root, which a directory
  // without write permission would not.
  testing::write_file(home_.file("data"), "a file where a directory belongs");
  auto result = testing::run_process({testing::corvanta_executable()}, options());
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("could not create the desktop data directory: "), std::string::npos)
      << result.err;
}

// A directory another user made (or can change) at the data directory's
// place is refused before anything is written into it.
TEST_F(AppStart, ADataDirectoryAnotherUserControlsIsRefused) {
  // Only root can give files to another user, so the rows that do so are skipped for ordinary
  // users.
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& dir)> plant;
    std::string message;
  };
  const std::string refusing = "refusing the desktop data directory " + data_dir() + ": ";
  const Case cases[] = {
      {"writable by everyone", false, [](const std::string& dir) { ::chmod(dir.c_str(), 0777); },
       refusing + "other users can write to it (mode 0777); remove their write access with chmod go-w"},
      {"writable by another group", true,
       [](const std::string& dir) {
         // The owner stays the same and the mode gives others nothing, so group write access alone
         // has to cause the refusal.
         ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), 65534), 0);
         ::chmod(dir.c_str(), 0770);
       },
       refusing + "other users can write to it (mode 0770)"},
      {"owned by another user", true,
       [](const std::string& dir) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
       refusing + "it belongs to another user (uid 65534); move it away or make it yours"},
      {"a link another user owns", true,
       [this](const std::string& dir) {
         // The real directory keeps its owner and its 0700 mode, and lchown changes the link
         // rather than its target. The refusal can therefore come only from looking at the link
         // itself.
         const std::string real = home_.file("elsewhere");
         ASSERT_EQ(::rename(dir.c_str(), real.c_str()), 0);
         ASSERT_EQ(::symlink(real.c_str(), dir.c_str()), 0);
         ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
       },
       refusing + "it belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // Removing a link leaves its target in place, so the directory moved aside by the link row is
    // named separately.
    ASSERT_EQ(system(("rm -rf '" + home_.file("data") + "' '" + home_.file("elsewhere") + "'").c_str()), 0);
    ASSERT_EQ(system(("mkdir -p '" + data_dir() + "'").c_str()), 0);
    // mkdir follows the umask: with 002 it would give 0775, which is group-writable and could be
    // refused for a reason the row does not mean to test.
    ASSERT_EQ(::chmod(data_dir().c_str(), 0700), 0);
    c.plant(data_dir());
    auto result = testing::run_process({testing::corvanta_executable()}, options());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // These paths go through the planted link as well, so the link row also checks that nothing
    // was written into its target.
    for (const char* file : {"ui-address", "terminals.json", "instance.sock", "instance.lock"}) {
      EXPECT_FALSE(testing::file_exists(data_dir() + "/" + file)) << file;
    }
  }
}

// Lowest byte first: little_endian(3, 4) gives the bytes 03 00 00 00. `bytes` may be at most 8,
// since shifting a 64-bit value by 64 or more is undefined.
std::string little_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Builds one journal record: a 12-byte header of sequence and data length, then the data. frame(1,
// "one") is 15 bytes long.
std::string frame(std::uint64_t sequence, const std::string& data) {
  return little_endian(sequence, 8) + little_endian(data.size(), 4) + data;
}

// The history starts with "one" at sequence 1, stored as the base64 text b25l, and the journal
// repeats that frame before adding more. Start-up must apply only what is new and complete.
TEST_F(AppStart, TornJournalIsFoldedIntoTheHistory) {
  prepare();
  const std::string id = "6f1c2a9e-3b7d-4c1e-9a55-0d2b8e7f4a10";
  const std::string device = "device-1";
  // The same device id stands in this file and in both history entries below, so the planted
  // terminal belongs to this device.
  testing::write_file(data_dir() + "/terminal-device-id", device);
  testing::write_file(history(), R"({
  "version": 1,
  "terminals": [
    {"id": ")" + id + R"(", "scopeId": "scope", "deviceId": "device-1", "workspaceId": "w",
     "channelId": "c", "title": "t", "provider": "codex", "cwd": "/tmp", "status": "exited",
     "createdAt": 1, "updatedAt": 2, "exitCode": 0}
  ],
  "outputs": [
    {"terminalId": ")" + id + R"(", "scopeId": "scope", "deviceId": "device-1", "sequence": 1,
     "outputBase64": "b25l"}
  ]
})");
  // Frame 1 is already in the history, frame 2 is new, frame 3 is torn.
  std::string torn = frame(3, "three").substr(0, 15);
  // Frame 3 would take 12 + 5 = 17 bytes. Cut to 15, it keeps a whole header that promises five
  // bytes but only "thr" of the data, so the tear shows only when the length is checked against
  // what remains.
  testing::write_file(journal(id),
                      std::string("CVOUT01\n") + frame(1, "one") + frame(2, "two") + torn);

  // The journal's disappearance is the sign that start-up has dealt with it; the history is read
  // only after the application has exited.
  auto result = start_and_stop([&] { return !testing::file_exists(journal(id)); });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::string saved = testing::read_file(history());
  // Sequence 2 shows that the torn frame was dropped. The output decodes to "onetwo", whereas
  // applying frame 1 again would have given "oneonetwo".
  EXPECT_NE(saved.find("\"sequence\": 2"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"outputBase64\": \"b25ldHdv\""), std::string::npos) << saved;  // onetwo
}

}  // namespace
}  // namespace corvanta
