#include "terminals/watchdog/process_group.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <sstream>
#include <string>
#include <thread>

#include "common/file_write.h"
#include "common/system_error.h"

namespace corvanta {
namespace {

constexpr auto kTermGrace = std::chrono::seconds(5);
constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// kill(-0) names the caller's own group and kill(-1) every process the caller
// may signal; neither may ever be reached from a stored group ID.
bool signallable_group(std::uint32_t process_group_id) {
  return process_group_id > 1 && process_group_id <= static_cast<std::uint32_t>(INT_MAX);
}

Status signal_group(std::uint32_t process_group_id, int signal) {
  if (::kill(-static_cast<pid_t>(process_group_id), signal) != 0 && errno != ESRCH) {
    return fail("could not signal the watched process group: " + last_os_error());
  }
  return {};
}

bool wait_for_group_gone(std::uint32_t process_group_id, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!process_group_exists(process_group_id)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Zombies still answer kill(-g, 0), but they have already ended; where the
// init process reaps orphans late (containers), counting them would make a
// stopped group look alive for seconds.
bool running_in_group(const std::string& pid, const std::string& wanted) {
  std::string stat;
  if (read_file("/proc/" + pid + "/stat", &stat) != 0) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state, parent, group;
  fields >> state >> parent >> group;
  return group == wanted && state != "Z" && state != "X";
}

bool has_running_member(std::uint32_t process_group_id) {
  const std::string wanted = std::to_string(process_group_id);
  // The leader usually lives as long as its group; checking it first spares
  // the watchdogs, which ask several times a second, a walk over all of /proc.
  if (running_in_group(wanted, wanted)) return true;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    found = running_in_group(entry->d_name, wanted);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

bool process_group_exists(std::uint32_t process_group_id) {
  if (!signallable_group(process_group_id)) return false;
  if (::kill(-static_cast<pid_t>(process_group_id), 0) != 0) return errno != ESRCH;
  return has_running_member(process_group_id);
}


GroupState guarded_group_state(const ProcessIdentity& identity) {
  if (!process_group_exists(identity.process_group_id)) return GroupState::gone;
  return identity_is_live(identity) ? GroupState::live : GroupState::orphaned;
}

Status signal_guarded_group(const ProcessIdentity& identity) {
  switch (guarded_group_state(identity)) {
    case GroupState::gone:
      return {};
    case GroupState::live:
      return stop_process_group(identity.process_group_id);
    case GroupState::orphaned:
      break;
  }
  return fail(
      "terminal process identity changed; refusing to signal a possibly reused process group");
}

Status stop_process_group(std::uint32_t process_group_id) {
  if (!signallable_group(process_group_id)) {
    return fail("could not signal the watched process group: " + os_error_text(EINVAL));
  }
  if (!process_group_exists(process_group_id)) return {};
  if (auto sent = signal_group(process_group_id, SIGTERM); !sent) return sent;
  if (wait_for_group_gone(process_group_id, kTermGrace)) return {};
  if (auto sent = signal_group(process_group_id, SIGKILL); !sent) return sent;
  if (wait_for_group_gone(process_group_id, kKillGrace)) return {};
  return fail("could not confirm the watched process group stopped");
}

}  // namespace corvanta
