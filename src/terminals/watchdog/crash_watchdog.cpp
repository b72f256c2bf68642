// The --terminal-watchdog helper mode.
#include "terminals/watchdog/crash_watchdog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "terminals/containment/terminal_cgroup.h"
#include "terminals/watchdog/loopback_socket.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {
namespace {

constexpr std::size_t kReadSize = 16;
constexpr std::size_t kGarbageLimit = 33;
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kReadTimeout = std::chrono::milliseconds(100);
constexpr auto kOwnerExitWait = std::chrono::seconds(2);
constexpr auto kOwnerExitPoll = std::chrono::milliseconds(10);
constexpr auto kCgroupEndWait = std::chrono::seconds(2);

std::optional<ProcessIdentity> decode_identity(std::string_view identity_base64) {
  auto bytes = base64url_decode(identity_base64);
  if (!bytes) return std::nullopt;
  auto json = parse_json_strict(*bytes);
  if (!json) return std::nullopt;
  auto identity = json_decode::decode([&] { return identity_from_json(*json); });
  if (!identity) return std::nullopt;
  return *identity;
}

// Whatever is left in the terminal's cgroup is killed and the cgroup
// removed. This watchdog, which is in it too, first steps out into the
// cgroup above; where it cannot, the kill ends it as well.
void end_cgroup(const ProcessIdentity& identity) {
  if (!identity.cgroup || !is_terminal_cgroup(*identity.cgroup) ||
      cgroup_of(0) != identity.cgroup) {
    return;
  }
  const std::string& cgroup = *identity.cgroup;
  const std::string above = cgroup.rfind('/') == 0 ? "/" : cgroup.substr(0, cgroup.rfind('/'));
  if (join_cgroup(above, 0)) {
    (void)end_terminal_cgroup(cgroup, kCgroupEndWait);
  } else {
    kill_cgroup(cgroup);
  }
}

// The supervisor's group and the rest of its terminal, its cgroup last.
void stop_terminal(const ProcessIdentity& identity, TerminalMembers& members) {
  members.refresh();
  (void)stop_process_group(identity.process_group_id, std::move(members));
  end_cgroup(identity);
}

// The supervisor is on its way out: give it up to 2 seconds to be gone, then
// stop whatever of its terminal is left.
void finish_after_owner_exit(const ProcessIdentity& identity, TerminalMembers& members) {
  auto deadline = std::chrono::steady_clock::now() + kOwnerExitWait;
  while (identity_is_live(identity) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kOwnerExitPoll);
  }
  members.refresh();
  if (process_group_exists(identity.process_group_id) || members.any_running()) {
    stop_terminal(identity, members);
  } else {
    end_cgroup(identity);
  }
}

void watch(int connection, const ProcessIdentity& identity, TerminalMembers& members) {
  const std::uint32_t group = identity.process_group_id;
  std::string buffer;
  // Members are looked for only when it acts: a walk over /proc now and
  // then from every terminal's watchdog costs the machine more than it
  // would find (the supervisor ends what left its session itself).
  for (;;) {
    // The agent may lead a group of its own (a shell with job control).
    if (!process_group_exists(group) && !members.any_running()) {
      end_cgroup(identity);
      return;
    }
    char chunk[kReadSize];
    ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) {
      stop_terminal(identity, members);
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (buffer.find("DONE\n") != std::string::npos) return;
    if (buffer.find("OWNER_EXITING\n") != std::string::npos) {
      finish_after_owner_exit(identity, members);
      return;
    }
    if (buffer.size() >= kGarbageLimit) {
      stop_terminal(identity, members);
      return;
    }
  }
}

}  // namespace

void run_watchdog(std::string_view address, std::string_view identity_base64,
                  std::string_view token) {
  auto identity = decode_identity(identity_base64);
  auto socket_address = loopback::parse_socket_address(address);
  if (!identity || !socket_address) return;
  // Opened before the identity is checked: once it checks, the pidfd names
  // the supervisor itself, whatever happens to its ID later.
  UniqueFd supervisor = open_process_fd(static_cast<pid_t>(identity->process_id));
  if (!loopback::is_loopback(*socket_address) || !identity_is_complete(*identity) ||
      !identity_is_live(*identity) || !valid_token(token)) {
    return;
  }
  // The supervisor's descendants and session (this watchdog among them,
  // which keeps the session's ID from being reused while it watches).
  TerminalMembers members;
  (void)members.add_anchor(static_cast<pid_t>(identity->process_id), std::move(supervisor));
  members.spare(::getpid());
  members.refresh();
  auto connection = loopback::connect_with_timeout(*socket_address, kConnectTimeout);
  if (!connection) return;
  if (loopback::set_read_timeout(connection->get(), kReadTimeout) != 0) return;
  std::string line(token);
  line.push_back('\n');
  if (loopback::send_all(connection->get(), line) != 0) return;
  watch(connection->get(), *identity, members);
}

}  // namespace corvanta
