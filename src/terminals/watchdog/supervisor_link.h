// The application's side of the supervisor handshake and lease.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvanta {

/// A per-launch loopback listener that the supervisor connects back to.
struct SupervisorListener {
  UniqueFd socket;      // non-blocking, close-on-exec
  std::string address;  // "127.0.0.1:{port}"
};

/// Binds 127.0.0.1 on a free port. Fails with "could not bind the terminal
/// supervisor: {error}", "could not configure the terminal supervisor:
/// {error}" or "could not address the terminal supervisor: {error}".
Result<SupervisorListener> open_supervisor_listener();

/// The helper executable installed beside the application's own: the helper
/// modes alone, which start much faster than the whole application.
inline constexpr std::string_view kHelperExecutableName = "corvanta-helper";

/// The helper beside `executable` when it is there as an executable file,
/// else `executable` itself.
std::string helper_beside(const std::string& executable);

/// What runs as the supervisor (and, through the agents' environment, the
/// hooks): the helper beside the application's own executable, or the
/// executable itself without one. Fails with "could not locate the terminal
/// supervisor: {error}".
Result<std::string> supervisor_executable();

/// argv of the supervisor: the executable, "--terminal-supervisor", the
/// listener address, the encoded contract (encode_supervisor_launch) and the
/// run nonce.
std::vector<std::string> supervisor_command(const std::string& executable,
                                            const std::string& listener_address,
                                            const std::string& launch_base64,
                                            const std::string& run_nonce);

/// Waits up to 5 seconds for "READY {run nonce} {terminal id}" on the
/// listener; connections from elsewhere or with another line are closed and
/// the wait goes on. Returns the connection as the crash lease (blocking, no
/// read timeout). Fails with "terminal supervisor did not become ready",
/// "could not accept the terminal supervisor: {error}", "could not configure
/// supervisor authentication: {error}", "could not configure the terminal
/// crash lease: {error}" or a read_handshake_line message.
Result<UniqueFd> await_supervisor_ready(int listener, std::string_view run_nonce,
                                        std::string_view terminal_id);

/// Writes "START {run nonce}". Fails with "terminal supervisor nonce was
/// invalid" or "could not authorize the terminal provider launch: {error}".
Status authorize_provider_launch(int lease, std::string_view run_nonce);

/// Asks the supervisor to finish: writes "DONE" on a close-on-exec duplicate
/// of the lease, then shuts it down both ways and closes the duplicate.
/// Errors are ignored; a negative descriptor does nothing. The caller holds
/// the session's lease lock.
void release_supervisor(int lease);

}  // namespace corvanta
