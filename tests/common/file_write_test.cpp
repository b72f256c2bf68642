#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace corvanta
