#include "terminals/providers/provider_search_path.h"

#include <dirent.h>

#include <array>
#include <cstdlib>
#include <unordered_set>
#include <vector>

namespace corvanta {
namespace {

// Where npm, cargo, pnpm, volta, bun, asdf and mise put their shims and
// global executables: a desktop app does not inherit a login shell's PATH.
constexpr std::array<std::string_view, 8> kHomeToolDirs{
    ".local/bin", ".cargo/bin", ".npm-global/bin", ".local/share/pnpm",
    ".volta/bin", ".bun/bin",   ".asdf/shims",     ".mise/shims",
};

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string join_path(std::string_view base, std::string_view tail) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += tail;
  return out;
}

// Every entry of ~/.nvm/versions/node in readdir order: no version is preferred.
void add_nvm_bins(const std::string& home, std::vector<std::string>& out) {
  const std::string versions = join_path(home, ".nvm/versions/node");
  DIR* dir = ::opendir(versions.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(join_path(join_path(versions, name), "bin"));
  }
  ::closedir(dir);
}

}  // namespace

std::string build_provider_search_path(const std::optional<std::string>& path_variable,
                                       const std::optional<std::string>& home_dir) {
  std::vector<std::string> own;
  if (path_variable) {
    std::string_view rest = *path_variable;
    while (true) {
      auto colon = rest.find(':');
      // An empty entry would mean the current directory: never look for an
      // agent there.
      if (!rest.substr(0, colon).empty()) own.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  std::vector<std::string> added;
  if (home_dir && !home_dir->empty()) {
    for (auto dir : kHomeToolDirs) added.push_back(join_path(*home_dir, dir));
    add_nvm_bins(*home_dir, added);
  }
  added.emplace_back("/opt/homebrew/bin");
  added.emplace_back("/usr/local/bin");

  for (const auto& dir : added) {
    if (dir.find(':') != std::string::npos) return path_variable.value_or("");
  }

  std::string joined;
  std::unordered_set<std::string> seen;
  auto append = [&](const std::string& dir) {
    if (!seen.insert(dir).second) return;
    if (!joined.empty()) joined += ':';
    joined += dir;
  };
  for (const auto& dir : own) append(dir);
  for (const auto& dir : added) append(dir);
  return joined;
}

std::string provider_search_path() {
  auto home = env_value("HOME");
  if (!home) home = env_value("USERPROFILE");
  return build_provider_search_path(env_value("PATH"), home);
}

}  // namespace corvanta
