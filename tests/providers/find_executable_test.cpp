/*
 * Checks how a program name is turned into a file: which files count as executable, which folder
 * of a colon-separated search path wins, and how links and names with a slash are treated. Each
 * test lays out files with chosen modes in two folders of a temporary directory. It then asks
 * find_executable whether there is a match, or resolve_executable which path was picked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "terminals/providers/find_executable.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::TempDir;

// The mode is set with chmod after writing, because the process umask does not affect chmod; the
// tests need exact bits such as 0601.
void make_file(const std::string& path, mode_t mode) {
  testing::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
}

class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(first());
    std::filesystem::create_directories(second());
  }
  std::string first() const { return dir_.path() + "/first"; }
  std::string second() const { return dir_.path() + "/second"; }
  // Starts with a folder that is not created, so each lookup through this path also has to pass
  // over a missing entry.
  std::string search_path() const {
    return dir_.path() + "/missing:" + first() + ":" + second();
  }

  TempDir dir_;
};

TEST_F(FindExecutable, NeedsARegularFileWithAnExecuteBit) {
  make_file(first() + "/plain", 0644);
  // Only others may execute this file and its owner may not, yet it counts: one execute bit of any
  // class is enough.
  make_file(first() + "/other-only", 0601);
  make_file(first() + "/group-only", 0610);
  // A folder with mode 0755 has execute bits, so only the check for a regular file can turn it
  // down.
  std::filesystem::create_directories(first() + "/folder");
  ::chmod((first() + "/folder").c_str(), 0755);

  EXPECT_FALSE(find_executable("plain", search_path()));
  EXPECT_TRUE(find_executable("other-only", search_path()));
  EXPECT_TRUE(find_executable("group-only", search_path()));
  EXPECT_FALSE(find_executable("folder", search_path()));
  EXPECT_FALSE(find_executable("", search_path()));
}

TEST_F(FindExecutable, TakesTheFirstDirectoryThatHoldsItPassingOverMissingOnes) {
  // The first folder holds this name without an execute bit, so the search must go on to the
  // second instead of stopping at the name.
  make_file(first() + "/plain", 0644);
  make_file(second() + "/plain", 0755);
  make_file(first() + "/tool", 0755);
  make_file(second() + "/tool", 0755);

  EXPECT_EQ(resolve_executable("plain", search_path()), second() + "/plain");
  EXPECT_EQ(resolve_executable("tool", search_path()), first() + "/tool");
  // A trailing slash on the folder must not end up doubled in the result.
  EXPECT_EQ(resolve_executable("tool", first() + "/"), first() + "/tool");
}

TEST_F(FindExecutable, FollowsSymbolicLinks) {
  make_file(second() + "/real", 0755);
  ASSERT_EQ(::symlink((second() + "/real").c_str(), (first() + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((second() + "/gone").c_str(), (first() + "/dangling").c_str()), 0);

  // The result is the path of the link, not of the file it points to.
  EXPECT_EQ(resolve_executable("linked", search_path()), first() + "/linked");
  EXPECT_FALSE(find_executable("dangling", search_path()));
}

TEST_F(FindExecutable, NameWithDirectoryPartNeedsOnlyARegularFile) {
  // Mode 0644 has no execute bit, and the file is still accepted when named by its path. The
  // provider launch tests use this for a shell that is an empty file.
  make_file(second() + "/script", 0644);
  ASSERT_EQ(::symlink((second() + "/script").c_str(), (first() + "/to-script").c_str()), 0);

  EXPECT_TRUE(find_executable(second() + "/script", ""));
  EXPECT_TRUE(find_executable(first() + "/to-script", ""));
  EXPECT_FALSE(find_executable(second(), ""));
  EXPECT_FALSE(find_executable(second() + "/nothing", search_path()));
  // A relative name with a directory part is not looked up on the search path.
  EXPECT_FALSE(find_executable("second/script", dir_.path()));
}

}  // namespace
}  // namespace corvanta
