/*
 * Runs the application's half of the supervisor handshake over a loopback connection. A listener
 * is opened first, its address goes into the supervisor's command line, and the supervisor
 * connects back with a READY line. That connection becomes the lease: START on it lets the agent
 * run, and DONE or its closing ends the terminal.
 */
#include "terminals/watchdog/supervisor_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/system_error.h"
#include "common/text.h"
#include "terminals/watchdog/handshake_line.h"
#include "terminals/watchdog/loopback_socket.h"
#include "terminals/watchdog/own_executable.h"

namespace corvanta {
namespace {

constexpr auto kReadyWait = std::chrono::seconds(5);

}  // namespace

Result<SupervisorListener> open_supervisor_listener() {
  auto listener = loopback::open_listener("terminal supervisor");
  if (!listener) return std::move(listener).take_error();
  return SupervisorListener{std::move(listener->socket), std::move(listener->address)};
}

std::string helper_beside(const std::string& executable) {
  // For "/opt/app/main" this gives "/opt/app/" plus the helper's name. Without a slash, npos + 1
  // wraps to 0 and the bare name is left.
  std::string helper =
      executable.substr(0, executable.rfind('/') + 1) + std::string(kHelperExecutableName);
  struct stat info {};
  // The file type is tested too, since a directory can also pass the X_OK test.
  if (::stat(helper.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      ::access(helper.c_str(), X_OK) == 0) {
    return helper;
  }
  return executable;
}

Result<std::string> supervisor_executable() {
  auto path = own_executable_path();
  if (!path) return fail("could not locate the terminal supervisor: " + path.error());
  return helper_beside(*path);
}

std::vector<std::string> supervisor_command(const std::string& executable,
                                            const std::string& listener_address,
                                            const std::string& launch_base64,
                                            const std::string& run_nonce) {
  // The order matters: run_supervisor takes address, contract and nonce in this sequence, and
  // refuses a nonce that differs from the one inside the contract.
  return {executable, "--terminal-supervisor", listener_address, launch_base64, run_nonce};
}

Result<UniqueFd> await_supervisor_ready(int listener, std::string_view run_nonce,
                                        std::string_view terminal_id) {
  const std::string expected =
      "READY " + std::string(run_nonce) + " " + std::string(terminal_id);
  // Another local process may connect first, stay silent or hang up: it
  // is skipped, and the wait goes on for the real supervisor.
  auto accepted = loopback::accept_first_line(
      listener, std::chrono::steady_clock::now() + kReadyWait, expected, kHandshakeLineLimit,
      "could not accept the terminal supervisor: ", "could not configure supervisor authentication: ");
  // Two layers are told apart: an error of the socket calls, and an empty result when no
  // connection sent the expected line in time.
  if (!accepted) return std::move(accepted).take_error();
  if (!accepted->has_value()) return fail("terminal supervisor did not become ready");
  UniqueFd lease = std::move(**accepted);
  if (int err = loopback::set_read_timeout(lease.get(), std::chrono::milliseconds(0)); err != 0) {
    return fail("could not configure the terminal crash lease: " + os_error_text(err));
  }
  return lease;
}

// To be called after await_supervisor_ready. The supervisor waits five seconds for this line, and
// starts the agent only if the nonce matches its own.
Status authorize_provider_launch(int lease, std::string_view run_nonce) {
  if (!valid_token(run_nonce)) return fail("terminal supervisor nonce was invalid");
  const std::string line = "START " + std::string(run_nonce) + "\n";
  if (int err = loopback::send_all(lease, line); err != 0) {
    return fail("could not authorize the terminal provider launch: " + os_error_text(err));
  }
  return {};
}

void release_supervisor(int lease) {
  if (lease < 0) return;
  // Working on a duplicate leaves the caller's descriptor open and still the caller's to close.
  // The shutdown below nevertheless acts on the connection both share, so the supervisor sees its
  // end even if DONE was not sent.
  UniqueFd duplicate(::fcntl(lease, F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return;
  (void)loopback::send_all(duplicate.get(), "DONE\n");
  ::shutdown(duplicate.get(), SHUT_RDWR);
}

}  // namespace corvanta
