#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/file_write.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::TempDir;

TEST(AtomicWrite, ReplacesTargetWithPrivateFile) {
  TempDir dir;
  std::string target = dir.file("state.json");
  testing::write_file(target, "old");
  WriteFailure failure{};
  ASSERT_TRUE(write_file_atomically(target, "new", &failure));
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_FALSE(testing::file_exists(target + ".tmp"));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailureLeavesTargetAlone) {
  TempDir dir;
  std::string target = dir.file("state.json");
  testing::write_file(target, "old");
  // A directory in the temporary file's place makes the prepare step fail.
  ASSERT_EQ(mkdir((target + ".tmp").c_str(), 0700), 0);
  WriteFailure failure{};
  ASSERT_FALSE(write_file_atomically(target, "new", &failure));
  EXPECT_EQ(failure.stage, WriteStage::prepare);
  EXPECT_NE(failure.error.find("os error"), std::string::npos);
  EXPECT_EQ(testing::read_file(target), "old");
}

// Whatever already sits at the temporary name is replaced, never written
// through: another user's planted link must not overwrite its target.
TEST(AtomicWrite, WhatSitsAtTheTemporaryNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& temporary, const std::string& victim)> plant;
  };
  const Case cases[] = {
      {"link to a file", [](const std::string& t, const std::string& v) { ASSERT_EQ(symlink(v.c_str(), t.c_str()), 0); }},
      {"dangling link", [](const std::string& t, const std::string& v) { ASSERT_EQ(symlink((v + ".new").c_str(), t.c_str()), 0); }},
      {"leftover readable by all", [](const std::string& t, const std::string&) {
         testing::write_file(t, "half-written");
         ASSERT_EQ(chmod(t.c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.file("state.json");
    const std::string victim = dir.file("victim");
    testing::write_file(victim, "precious");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    c.plant(target + ".tmp", victim);
    WriteFailure failure{};
    ASSERT_TRUE(write_file_atomically(target, "new", &failure)) << failure.error;
    EXPECT_EQ(testing::read_file(target), "new");
    EXPECT_EQ(testing::read_file(victim), "precious");
    EXPECT_FALSE(testing::file_exists(victim + ".new"));
    struct stat info {};
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
  }
}

}  // namespace
}  // namespace corvanta
