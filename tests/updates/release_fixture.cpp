/*
 * Builds the material for update tests by running the real tar and minisign tools and laying out
 * files on disk. A package is packed from a map of names and contents, then signed where it lies,
 * which leaves a .minisig file beside it. The installation helper lays out a version directory,
 * and the snapshot helper turns such a tree into a map that can be compared before and after. A
 * failing tool throws, so a test does not go on with missing or stale output.
 */
#include "release_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace corvanta::testing {

namespace fs = std::filesystem;

std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    // An empty PATH entry leaves a candidate without a parent path and is skipped, so it does not
    // stand for the current directory.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    at = end + 1;
  }
  return name;
}

std::string dev_secret_key() {
  return testing::source_dir() + "/tests/fixtures/updates/dev-minisign.key";
}

std::string dev_public_key_file() {
  return testing::source_dir() + "/tests/fixtures/updates/dev-minisign.pub";
}

std::string dev_public_key() { return base64_encode(read_file(dev_public_key_file())); }

std::string minisign_sign(const std::string& file, bool legacy, const std::string& secret_key,
                          const std::string& comment) {
  std::vector<std::string> argv = {program("minisign"), "-S", "-s",
                                   secret_key.empty() ? dev_secret_key() : secret_key,
                                   "-m", file, "-x", file + ".minisig", "-t", comment};
  if (legacy) argv.push_back("-l");
  auto signed_ = run_process(argv);
  if (signed_.exit_code != 0) throw std::runtime_error("minisign failed: " + signed_.err);
  return base64_encode(read_file(file + ".minisig"));
}

std::string package_comment(const std::string& version) {
  return "corvanta " + version + " linux-x86_64";
}

void make_package(const std::string& path, const std::map<std::string, std::string>& files) {
  TempDir tree;
  for (const auto& [name, contents] : files) {
    fs::path file = fs::path(tree.path()) / name;
    fs::create_directories(file.parent_path());
    write_file(file.string(), contents);
    // Only the end of the name counts: "corvanta" and "bin/corvanta" become 0755,
    // "corvanta-window.so" 0644.
    bool executable = name.ends_with("corvanta") || name.ends_with(".sh");
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
  }
  auto tar = run_process({program("tar"), "-czf", path, "-C", tree.path(), "."});
  if (tar.exit_code != 0) throw std::runtime_error("tar failed: " + tar.err);
}

std::string incompressible(std::size_t size) {
  // The fixed seed and the standard's exact definition of mt19937 give the same bytes on every
  // platform.
  std::mt19937 random(12);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

std::string make_installation(const std::string& root, const std::string& version) {
  fs::path dir = fs::path(root) / "versions" / version;
  fs::create_directories(dir);
  write_file((dir / "corvanta").string(), "#!/bin/sh\necho " + version + "\n");
  fs::permissions(dir / "corvanta", fs::perms(0755));
  write_file((dir / "corvanta-window.so").string(), "window module " + version);
  // The target is relative, so it resolves from `root` itself. An existing `current` makes this
  // throw, so a root takes one installation.
  fs::create_directory_symlink("versions/" + version, fs::path(root) / "current");
  return (dir / "corvanta").string();
}

std::map<std::string, std::string> snapshot_tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // This looks at the link itself, so `current` is recorded as "link:versions/0.1.0"; the
    // iterator does not descend into it either.
    auto status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      out[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(status)) {
      out[name] = "dir";
    } else {
      // The mode is printed in decimal, 0755 as "file:493:", so a changed mode alone makes
      // snapshots differ.
      out[name] = "file:" + std::to_string(static_cast<unsigned>(status.permissions())) + ":" +
                  read_file(entry.path().string());
    }
  }
  return out;
}

}  // namespace corvanta::testing
