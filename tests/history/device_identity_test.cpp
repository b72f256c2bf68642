/*
 * Checks how the terminal device ID is loaded from, or first created in, a file inside a given
 * directory. Each case prepares its own temporary directory, calls the loader, then compares both
 * the result and what is left on disk. Existing contents are never rewritten, whether they are
 * accepted or rejected.
 */
#include "terminals/history/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/uuid.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::TempDir;

TEST(TerminalDeviceId, ExistingFileIsTrimmed) {
  TempDir dir;
  testing::write_file(dir.file("terminal-device-id"), "  abc\n");
  auto id = load_or_create_terminal_device_id(dir.path());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "abc");
  // Trimming applies to the returned value only; the file keeps its whitespace.
  EXPECT_EQ(testing::read_file(dir.file("terminal-device-id")), "  abc\n");
}

TEST(TerminalDeviceId, CreatedOnceAsAPrivateUuidAndKept) {
  TempDir dir;
  auto first = load_or_create_terminal_device_id(dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(parse_uuid(*first));
  // Formatting the parsed value back proves the ID was written in canonical UUID form, not merely
  // one the parser tolerates.
  EXPECT_EQ(format_uuid(*parse_uuid(*first)), *first);
  EXPECT_EQ(testing::read_file(dir.file("terminal-device-id")), *first);
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("terminal-device-id").c_str(), &info), 0);
  // The mask drops the file type bits, leaving owner read and write as the only permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(testing::file_exists(dir.file("terminal-device-id.tmp")));

  auto second = load_or_create_terminal_device_id(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(TerminalDeviceId, InvalidContentsFailWithoutBeingReplaced) {
  struct Case {
    std::string contents;
    std::string message;
  };
  // Whitespace alone trims to nothing and counts as missing, while a line break between letters
  // survives trimming and is invalid. The explicit length 5 keeps the NUL and what follows it in
  // the string.
  const std::vector<Case> cases = {
      {"", "terminal device ID is required"},
      {" \n\t ", "terminal device ID is required"},
      {"ab\ncd", "terminal device ID is invalid"},
      {"ab\rcd", "terminal device ID is invalid"},
      {std::string("ab\0cd", 5), "terminal device ID is invalid"},
      {std::string(201, 'x'), "terminal device ID is invalid"},
      {"\xff\xfe", "could not read terminal device identity: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir.file("terminal-device-id"), c.contents);
    auto id = load_or_create_terminal_device_id(dir.path());
    ASSERT_FALSE(id) << c.message;
    EXPECT_EQ(id.error(), c.message);
    EXPECT_EQ(testing::read_file(dir.file("terminal-device-id")), c.contents);
  }
  TempDir dir;
  // 200 characters is the longest accepted ID, against 201 above. The newline makes the file 201
  // bytes, so the limit must apply after trimming.
  testing::write_file(dir.file("terminal-device-id"), std::string(200, 'x') + "\n");
  EXPECT_EQ(load_or_create_terminal_device_id(dir.path()).value(), std::string(200, 'x'));
}

TEST(TerminalDeviceId, FileSystemFailuresNameTheirStep) {
  TempDir unreadable;
  // A directory in the file's place makes the read fail even for root, which permission bits would
  // not.
  ASSERT_EQ(::mkdir(unreadable.file("terminal-device-id").c_str(), 0700), 0);
  auto read = load_or_create_terminal_device_id(unreadable.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "could not read terminal device identity: Is a directory (os error 21)");

  TempDir blocked;
  // Creation goes through the .tmp path, so blocking that path fails it, and no final file may
  // appear.
  ASSERT_EQ(::mkdir(blocked.file("terminal-device-id.tmp").c_str(), 0700), 0);
  auto create = load_or_create_terminal_device_id(blocked.path());
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error(),
            "could not create terminal device identity: Is a directory (os error 21)");
  EXPECT_FALSE(testing::file_exists(blocked.file("terminal-device-id")));
}

}  // namespace
}  // namespace corvanta
