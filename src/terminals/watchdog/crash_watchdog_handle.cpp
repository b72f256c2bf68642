// Starting a crash watchdog and holding on to it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/base64.h"
#include "common/child_process.h"
#include "common/json_error_text.h"
#include "common/system_error.h"
#include "common/text.h"
#include "terminals/watchdog/crash_watchdog.h"
#include "terminals/watchdog/loopback_socket.h"
#include "terminals/watchdog/own_executable.h"

namespace corvanta {
namespace {


constexpr std::size_t kTokenLineLimit = 200;
constexpr auto kReadyWait = std::chrono::seconds(2);


// Gives the identity as compact JSON, which the caller wraps in base64url to pass as one argument.
Result<std::string> encode_identity(const ProcessIdentity& identity) {
  try {
    // Strict: a path that is not UTF-8 must fail here, not arrive altered.
    return identity_to_json(identity).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail("could not encode terminal process identity: " + json_error_text(e));
  }
}

}  // namespace

CrashWatchdog::CrashWatchdog(pid_t process_id, UniqueFd connection)
    : process_id_(process_id), connection_(std::move(connection)) {}

// The source's process ID becomes -1 so that its destructor does not reap a child that now belongs
// to the new object.
CrashWatchdog::CrashWatchdog(CrashWatchdog&& other) noexcept
    : process_id_(std::exchange(other.process_id_, -1)),
      connection_(std::move(other.connection_)),
      wrote_line_(other.wrote_line_) {}

CrashWatchdog::~CrashWatchdog() {
  // Shutdown ends the connection even if another process holds a copy of the descriptor, which
  // close alone would not do. The watchdog then reads end of file and stops the group.
  if (connection_.valid() && !wrote_line_) ::shutdown(connection_.get(), SHUT_RDWR);
  connection_.reset();
  if (process_id_ > 0) {
    pid_t pid = process_id_;
    try {
      // Reaping waits for the watchdog to exit, which can take seconds while it stops a terminal,
      // so a detached thread does it. The ID is copied because this object is gone by then.
      std::thread([pid] { (void)reap_child(pid); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the watchdog is left to whoever inherits it.
    }
  }
}

void CrashWatchdog::notify_owner_exiting() { write_line("OWNER_EXITING\n"); }

void CrashWatchdog::stand_down() { write_line("DONE\n"); }

void CrashWatchdog::write_line(std::string_view line) {
  // Only the first line is ever sent: after notify_owner_exiting, a stand_down does nothing. The
  // flag is set before sending, so a failed send counts as written too.
  if (!connection_.valid() || wrote_line_) return;
  wrote_line_ = true;
  (void)loopback::send_all(connection_.get(), line);
}

Result<CrashWatchdog> start_crash_watchdog(const ProcessIdentity& identity, std::string_view token) {
  auto executable = own_executable_path();
  if (!executable) {
    return fail("could not locate the terminal crash watchdog: " + executable.error());
  }
  return start_crash_watchdog(identity, token, *executable);
}

Result<CrashWatchdog> start_crash_watchdog(const ProcessIdentity& identity, std::string_view token,
                                           const std::string& executable) {
  if (!identity_is_complete(identity)) return fail("terminal watchdog process identity was invalid");
  // The watchdog repeats these checks and exits silently when one fails, which would show here
  // only as a watchdog that never became ready. Checking first gives the caller the real reason.
  if (!identity_is_live(identity)) {
    return fail("terminal process identity changed before its watchdog started");
  }
  if (!valid_token(token)) return fail("terminal watchdog nonce was invalid");

  // The listener has to exist before the child starts, since its address is one of the child's
  // arguments.
  auto listener = loopback::open_listener("terminal crash watchdog");
  if (!listener) return std::move(listener).take_error();
  auto identity_json = encode_identity(identity);
  if (!identity_json) return std::move(identity_json).take_error();

  ChildSpawn request;
  request.program = executable;
  request.argv = {executable, "--terminal-watchdog", listener->address,
                  base64url_encode(*identity_json), std::string(token)};
  // In the guarded group, the watchdog would be hit by its own signals when it stops that group.
  request.new_process_group = true;
  request.null_stdio = true;
  auto child = spawn_child(request);
  if (!child) return fail("could not start the terminal crash watchdog: " + child.error());
  const pid_t pid = *child;

  // There are two ways to fail: an error means the socket calls went wrong, while an empty value
  // means no connection presented the token in time. No object owns the child yet, so each failure
  // from here on must kill and reap it.
  auto accepted = loopback::accept_first_line(
      listener->socket.get(), std::chrono::steady_clock::now() + kReadyWait, token,
      kTokenLineLimit, "could not accept the terminal crash watchdog: ",
      "could not configure watchdog authentication: ");
  if (!accepted) {
    kill_and_reap(pid);
    return std::move(accepted).take_error();
  }
  if (!accepted->has_value()) {
    kill_and_reap(pid);
    return fail("terminal crash watchdog did not become ready");
  }
  UniqueFd connection = std::move(**accepted);
  // Zero removes the receive time limit, so one left from the handshake does not affect later
  // reads.
  if (int err = loopback::set_read_timeout(connection.get(), std::chrono::milliseconds(0)); err != 0) {
    kill_and_reap(pid);
    return fail("could not configure watchdog authentication: " + os_error_text(err));
  }
  // From here the returned object owns both the process and the connection, and destroying it
  // without a line sent stops the guarded group.
  return CrashWatchdog(pid, std::move(connection));
}

}  // namespace corvanta
