/*
 * Creates, fills, signals and removes the control group of a terminal through files of the cgroup2
 * mount. Functions take kernel paths, and directory_of turns them into file system paths at each
 * use. The usual order is create_terminal_cgroup, join_cgroup, then end_terminal_cgroup, which
 * kills and polls until the group is empty and then removes it. Signalling, killing and removing
 * first check the name with is_terminal_cgroup, so a wrong path cannot reach some other group.
 */
#include "terminals/containment/terminal_cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "common/file_write.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "terminals/containment/terminal_members.h"

namespace corvanta {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Octal escapes (\040 for a space) of mountinfo's path fields.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Three more characters must follow the backslash; a shorter or non-octal sequence is copied
    // as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t j = 1; j <= 3; ++j) {
        char c = text[i + j];
        octal = octal && c >= '0' && c <= '7';
        // For \040 the value goes 0, 4, 32, which is the space character.
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// With the mount at /sys/fs/cgroup, "/a/b" becomes /sys/fs/cgroup/a/b, and "/" becomes the mount
// itself without a trailing slash. A path with "/.." is refused, as it could lead out of the
// intended directory.
std::optional<std::string> directory_of(const std::string& cgroup) {
  auto mount = cgroup2_mount();
  if (!mount || cgroup.empty() || cgroup[0] != '/' || cgroup.find("/..") != std::string::npos) {
    return std::nullopt;
  }
  return cgroup == "/" ? *mount : *mount + cgroup;
}

// Opens without O_CREAT, so a missing control file is a failure; kill_cgroup relies on this to
// notice that cgroup.kill is absent. The text goes out in a single write, and a short write counts
// as failure.
bool write_text(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// cgroup.kill is missing before Linux 5.14: freeze, kill each process,
// thaw (a frozen process dies of SIGKILL only once thawed).
bool kill_one_by_one(const std::string& directory) {
  if (!write_text(directory + "/cgroup.freeze", "1")) return false;
  std::string procs;
  if (read_file(directory + "/cgroup.procs", &procs) == 0) {
    std::istringstream lines(procs);
    for (pid_t pid = 0; lines >> pid;) {
      // A pid of 0 would make kill signal the caller's own process group, and 1 is init, so both
      // are passed over.
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  }
  return write_text(directory + "/cgroup.freeze", "0");
}

}  // namespace

std::optional<std::string> cgroup2_mount() {
  std::string mountinfo;
  if (read_file("/proc/self/mountinfo", &mountinfo) != 0) return std::nullopt;
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
    auto separator = line.find(" - ");
    // The number of optional fields varies, so the file system type is found from the separator,
    // not by counting from the start.
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, separator));
    std::string id, parent, device, root, mount_point;
    head >> id >> parent >> device >> root >> mount_point;
    // A mount of a subtree (a container's view) is not the hierarchy's root.
    if (root != "/") continue;
    return unescape_mount_path(mount_point);
  }
  return std::nullopt;
}

std::optional<std::string> cgroup_of(pid_t pid) {
  std::string text;
  const std::string path =
      pid == 0 ? "/proc/self/cgroup" : "/proc/" + std::to_string(pid) + "/cgroup";
  if (read_file(path, &text) != 0) return std::nullopt;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The cgroup2 line has hierarchy 0 and no controllers: "0::/a/b" gives "/a/b". Lines of
    // version 1 hierarchies start differently and are skipped.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

Result<std::string> create_terminal_cgroup(std::string_view name) {
  auto own = cgroup_of(0);
  if (!own) return fail("could not read this process's cgroup");
  // The root is replaced by an empty text to avoid a double slash: "/" leads to
  // "/corvanta-terminal-x", and "/a" to "/a/corvanta-terminal-x".
  std::string cgroup =
      (*own == "/" ? "" : *own) + "/" + std::string(kTerminalCgroupPrefix) + std::string(name);
  auto directory = directory_of(cgroup);
  if (!directory) return fail("no cgroup2 hierarchy is mounted");
  // A directory that already exists is accepted, so creating the same name twice returns the same
  // path.
  if (::mkdir(directory->c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("could not create the terminal's cgroup: " + last_os_error());
  }
  return cgroup;
}

Status join_cgroup(const std::string& cgroup, pid_t pid) {
  auto directory = directory_of(cgroup);
  if (!directory) return fail("no cgroup2 hierarchy is mounted");
  // Writing "0" moves the writing process itself, so pid 0 needs no special case.
  if (!write_text(*directory + "/cgroup.procs", std::to_string(pid))) {
    return fail("could not join the terminal's cgroup: " + last_os_error());
  }
  return {};
}

// Tests the last path component only: "/a/corvanta-terminal-x" qualifies, but
// "/corvanta-terminal-x/sub" does not.
bool is_terminal_cgroup(const std::string& cgroup) {
  auto slash = cgroup.rfind('/');
  return slash != std::string::npos &&
         std::string_view(cgroup).substr(slash + 1).starts_with(kTerminalCgroupPrefix) &&
         cgroup.find("/..") == std::string::npos;
}

// The kernel's populated flag also covers groups nested below this one, which a look at
// cgroup.procs alone would miss.
bool cgroup_populated(const std::string& cgroup) {
  auto directory = directory_of(cgroup);
  if (!directory) return false;
  std::string events;
  if (read_file(*directory + "/cgroup.events", &events) != 0) return false;
  return events.find("populated 1") != std::string::npos;
}

// Reads the process list once, so a process that joins afterwards does not get the signal.
void signal_cgroup(const std::string& cgroup, int signal) {
  if (!is_terminal_cgroup(cgroup)) return;
  auto directory = directory_of(cgroup);
  std::string procs;
  if (!directory || read_file(*directory + "/cgroup.procs", &procs) != 0) return;
  std::istringstream lines(procs);
  for (pid_t pid = 0; lines >> pid;) {
    UniqueFd pidfd = open_process_fd(pid);
    // Read after the pidfd was opened: a process still in the cgroup now is
    // the one the pidfd names.
    if (!pidfd.valid() || cgroup_of(pid) != cgroup) continue;
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
  }
}

void kill_cgroup(const std::string& cgroup) {
  if (!is_terminal_cgroup(cgroup)) return;
  auto directory = directory_of(cgroup);
  if (!directory) return;
  if (!write_text(*directory + "/cgroup.kill", "1")) (void)kill_one_by_one(*directory);
}

void remove_cgroup(const std::string& cgroup) {
  if (!is_terminal_cgroup(cgroup)) return;
  if (auto directory = directory_of(cgroup)) (void)::rmdir(directory->c_str());
}

Status end_terminal_cgroup(const std::string& cgroup, std::chrono::milliseconds wait) {
  if (!is_terminal_cgroup(cgroup)) return fail("terminal cgroup was invalid");
  auto directory = directory_of(cgroup);
  if (!directory) return fail("no cgroup2 hierarchy is mounted");
  struct stat info {};
  // Without this check a group removed earlier would run into the rmdir below instead of counting
  // as ended.
  if (::stat(directory->c_str(), &info) != 0) return {};
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (cgroup_populated(cgroup)) {
    // Killing again in each round catches processes that an earlier pass missed. The deadline is
    // checked after the kill, so even a wait of zero makes one attempt.
    kill_cgroup(cgroup);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("could not confirm the watched process group stopped");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Removing may race with the kernel's own clean-up of the last exits.
  while (::rmdir(directory->c_str()) != 0 && errno == EBUSY &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

}  // namespace corvanta
