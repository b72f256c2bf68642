/*
 * Checks the search path built for finding agents: the user's own PATH entries first, then tool
 * folders below the home, the bin folders of installed nvm versions and two system folders, with
 * later duplicates dropped. Most tests pass PATH and home in directly; the last one goes through
 * the environment variables. The tests split the result and compare entries in order, since order
 * decides which program wins.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "terminals/providers/provider_search_path.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::TempDir;

// Splits at each colon and keeps empty parts, so "/a::/b" gives three entries and an unwanted
// empty one shows up in a comparison.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto colon = path.find(':', start);
    // At the last part colon is npos, so the length is far too large; substr cuts it off at the
    // end of the string.
    out.push_back(path.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// The expected folders in their expected order; changing the order here changes what the tests
// demand.
std::vector<std::string> home_tool_dirs(const std::string& home) {
  std::vector<std::string> out;
  for (const char* dir : {".local/bin", ".cargo/bin", ".npm-global/bin", ".local/share/pnpm",
                          ".volta/bin", ".bun/bin", ".asdf/shims", ".mise/shims"}) {
    out.push_back(home + "/" + dir);
  }
  return out;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// The order in which the file system lists a directory, which the search
// path must follow rather than sort.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // If the folder cannot be opened the loop ends at once and the list stays empty.
  while (const dirent* entry = d ? ::readdir(d) : nullptr) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) ::closedir(d);
  return names;
}

TEST(ProviderSearchPath, WithoutPathStartsWithHomeDirsThenNvmThenSystemDirs) {
  TempDir home;
  const std::string nvm = home.path() + "/.nvm/versions/node";
  // Only the version folders are made, without a bin folder inside and without the home tool
  // folders. All of them are still expected below, so entries are added without checking that they
  // exist.
  for (const char* version : {"v22.1.0", "v18.20.4", "v20.11.1"}) make_dirs(nvm + "/" + version);

  std::vector<std::string> expected = home_tool_dirs(home.path());
  // The versions are deliberately not sorted, neither by name nor by number.
  for (const auto& version : listing_order(nvm)) expected.push_back(nvm + "/" + version + "/bin");
  expected.push_back("/opt/homebrew/bin");
  expected.push_back("/usr/local/bin");

  auto entries = split(build_provider_search_path(std::nullopt, home.path()));
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), nvm + "/v18.20.4/bin"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), nvm + "/v22.1.0/bin"), 1);
}

// The given path repeats /usr/bin and already names .cargo/bin and /usr/local/bin. The repeat
// goes, and the other two keep their early place instead of being added again, so
// /opt/homebrew/bin is the only system folder appended.
TEST(ProviderSearchPath, KeepsOwnEntriesFirstAndDropsLaterDuplicates) {
  TempDir home;
  auto entries = split(build_provider_search_path(
      "/usr/local/bin:/usr/bin:" + home.path() + "/.cargo/bin:/usr/bin", home.path()));
  std::vector<std::string> expected{"/usr/local/bin", "/usr/bin", home.path() + "/.cargo/bin"};
  for (const auto& dir : home_tool_dirs(home.path())) {
    if (dir != home.path() + "/.cargo/bin") expected.push_back(dir);
  }
  expected.push_back("/opt/homebrew/bin");
  EXPECT_EQ(entries, expected);
}

TEST(ProviderSearchPath, WithoutHomeAddsOnlySystemDirs) {
  EXPECT_EQ(build_provider_search_path("/a:/b", std::nullopt), "/a:/b:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(build_provider_search_path(std::nullopt, std::nullopt), "/opt/homebrew/bin:/usr/local/bin");
}

// A shell reads an empty PATH entry as the current folder. Leading, doubled and trailing colons
// each make one, so ":/a::/b:" has to come out as just /a and /b before the system folders.
TEST(ProviderSearchPath, EmptyEntriesNeverStandForTheCurrentDirectory) {
  EXPECT_EQ(build_provider_search_path(":/a::/b:", std::nullopt),
            "/a:/b:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(build_provider_search_path("", std::nullopt), "/opt/homebrew/bin:/usr/local/bin");
}

TEST(ProviderSearchPath, HomeWithTrailingSlashJoinsCleanly) {
  auto entries = split(build_provider_search_path(std::nullopt, std::string("/nohome-x/")));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(), "/nohome-x/.local/bin");
}

// A colon inside an entry cannot be escaped: "/home/a:b/.local/bin" would be read as two folders.
// The additions are then given up as a whole, system folders included, and the PATH is returned as
// it was.
TEST(ProviderSearchPath, FallsBackToRawPathWhenAnEntryHoldsAColon) {
  EXPECT_EQ(build_provider_search_path("/x:/y", std::string("/home/a:b")), "/x:/y");
  EXPECT_EQ(build_provider_search_path(std::nullopt, std::string("/home/a:b")), "");

  TempDir home;
  // Here the home itself is fine and the colon comes from a version folder, so the entries found
  // on disk are checked as well.
  make_dirs(home.path() + "/.nvm/versions/node/v1:2");
  EXPECT_EQ(build_provider_search_path("/only:/these", home.path()), "/only:/these");
}

// Walks through the variables step by step: USERPROFILE counts only while HOME is unset, and once
// HOME is set the profile folder must disappear from the result.
TEST(ProviderSearchPath, ReadsPathAndHomeWithUserProfileAsFallback) {
  testing::ScopedEnv env;
  env.set("PATH", "/p1:/p2");
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", "/profile-home");
  auto entries = split(provider_search_path());
  // Fatal if the list is too short, because the next lines index up to entry 2.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], "/p1");
  EXPECT_EQ(entries[1], "/p2");
  EXPECT_EQ(entries[2], "/profile-home/.local/bin");

  env.set("HOME", "/real-home");
  entries = split(provider_search_path());
  EXPECT_EQ(entries[2], "/real-home/.local/bin");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "/profile-home/.local/bin"), 0);

  // Without PATH the list begins directly with the first tool folder of the home.
  env.set("PATH", std::nullopt);
  EXPECT_EQ(split(provider_search_path()).front(), "/real-home/.local/bin");
}

}  // namespace
}  // namespace corvanta
