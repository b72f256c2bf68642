// The --terminal-supervisor helper mode: validate, start the watchdog, get
// the application's permission, run the agent, and hold the lease.
#include "terminals/watchdog/supervisor.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "common/base64.h"
#include "common/child_process.h"
#include "common/secrets_equal.h"
#include "common/system_error.h"
#include "common/text.h"
#include "terminals/containment/own_processes.h"
#include "terminals/containment/terminal_cgroup.h"
#include "terminals/watchdog/crash_watchdog.h"
#include "terminals/watchdog/handshake_line.h"
#include "terminals/watchdog/loopback_socket.h"
#include "terminals/watchdog/process_identity.h"
#include "terminals/watchdog/supervisor_launch.h"

namespace corvanta {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kLeasePoll = std::chrono::milliseconds(100);
constexpr std::size_t kLeaseReadSize = 16;
constexpr std::size_t kLeaseGarbageLimit = 33;
// How long the terminal's other processes get to end after SIGTERM, and
// after SIGKILL, once the agent or the lease ended. Shorter than the
// application's own grace, so the supervisor has finished before the
// application's SIGKILL reaches it.
constexpr auto kEndGrace = std::chrono::seconds(2);

// SIGHUP (its terminal was hung up: the application is gone) asks the
// supervisor to end the terminal's processes before it goes itself.
// SIGTERM still ends it at once: it comes from the application's own stop,
// which has proven the terminal's processes while this one lived and stops
// them itself.
volatile sig_atomic_t end_requested = 0;

void request_end(int) { end_requested = 1; }

void catch_end_requests() {
  struct sigaction action {};
  action.sa_handler = request_end;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked read returns at once with EINTR.
  ::sigaction(SIGHUP, &action, nullptr);
}

void default_end_requests() { ::signal(SIGHUP, SIG_DFL); }

// The supervisor shares the agent's process group, which is the terminal's
// foreground group: Ctrl-C, Ctrl-\ and Ctrl-Z are meant for the agent and
// must not end or stop the supervisor (and with it the whole terminal). The
// agent gets every signal back at its default action.
void ignore_terminal_signals() {
  for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::signal(signal_number, SIG_IGN);
  }
}

Result<SupervisorLaunch> decode_launch(std::string_view launch_base64) {
  auto bytes = base64url_decode(launch_base64);
  if (!bytes) return fail("terminal supervisor launch was not valid base64");
  if (bytes->size() > kSupervisorLaunchLimit) return fail("terminal supervisor launch exceeded its limit");
  auto launch = parse_supervisor_launch(*bytes);
  if (!launch) return launch;
  if (auto checked = check_supervisor_launch(*launch); !checked) return std::move(checked).take_error();
  return launch;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

enum class LeaseEnd { released, agent_exited };

// Collects every child that ended: the agent, and the orphans this
// subreaper adopted, which would otherwise stay zombies until it exits.
// True (with `exit_code` set) once the agent ended.
Result<bool> reap_ended_children(pid_t agent, CrashWatchdog& watchdog, int* exit_code) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return fail("could not wait for terminal provider: " + last_os_error());
    if (done == 0) return false;
    if (done == agent) {
      *exit_code = exit_code_of(status);
      return true;
    }
    if (done == watchdog.process_id()) watchdog.forget_process();
  }
}

// Polls the agent and the lease until one of them ends. `exit_code` is set
// when the agent ended by itself.
Result<LeaseEnd> hold_lease(int lease, pid_t agent, CrashWatchdog& watchdog, int* exit_code) {
  std::string buffer;
  for (;;) {
    auto agent_ended = reap_ended_children(agent, watchdog, exit_code);
    if (!agent_ended) return std::move(agent_ended).take_error();
    if (*agent_ended) return LeaseEnd::agent_exited;
    if (end_requested) return LeaseEnd::released;
    char chunk[kLeaseReadSize];
    ssize_t got = ::recv(lease, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) return LeaseEnd::released;
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (buffer.find("DONE\n") != std::string::npos) return LeaseEnd::released;
    if (buffer.size() >= kLeaseGarbageLimit) return LeaseEnd::released;
  }
}

// Connects back to the application, proves the launch, waits for START and
// starts the agent in this process group and terminal (steps that precede
// the agent's existence).
Result<pid_t> authorize_and_start_agent(const loopback::SocketAddress& address,
                                        const SupervisorLaunch& launch, std::string_view run_nonce,
                                        UniqueFd* lease_out) {
  auto lease = loopback::connect_with_timeout(address, kConnectTimeout);
  if (!lease) return fail("could not connect the terminal supervisor: " + lease.error());
  if (int err = loopback::set_read_timeout(lease->get(), kStartTimeout); err != 0) {
    return fail("could not configure terminal launch authorization: " + os_error_text(err));
  }
  const std::string ready = "READY " + std::string(run_nonce) + " " + launch.terminal_id + "\n";
  if (int err = loopback::send_all(lease->get(), ready); err != 0) {
    return fail("could not authenticate the terminal supervisor: " + os_error_text(err));
  }
  auto start = read_handshake_line(lease->get());
  if (!start) return std::move(start).take_error();
  if (!secrets_equal(*start, "START " + std::string(run_nonce))) {
    return fail("terminal provider launch was not authorized");
  }
  if (int err = loopback::set_read_timeout(lease->get(), kLeasePoll); err != 0) {
    return fail("could not configure the terminal owner lease: " + os_error_text(err));
  }
  catch_end_requests();
  ChildSpawn request;
  request.program = launch.program;
  request.argv.push_back(launch.program);
  request.argv.insert(request.argv.end(), launch.args.begin(), launch.args.end());
  auto agent = spawn_child(request);
  if (!agent) return fail("could not start terminal provider: " + agent.error());
  *lease_out = std::move(*lease);
  return agent;
}

}  // namespace

Result<int> run_supervisor(std::string_view address, std::string_view launch_base64,
                           std::string_view run_nonce) {
  ignore_terminal_signals();

  auto socket_address = loopback::parse_socket_address(address);
  if (!socket_address) return fail("terminal supervisor address was invalid");
  if (!loopback::is_loopback(*socket_address) || !valid_token(run_nonce)) {
    return fail("terminal supervisor authorization was invalid");
  }
  auto launch = decode_launch(launch_base64);
  if (!launch) return std::move(launch).take_error();
  if (!secrets_equal(launch->run_nonce, run_nonce)) {
    return fail("terminal supervisor launch nonce did not match");
  }

  auto identity = capture_process_identity(static_cast<std::uint32_t>(::getpid()));
  if (!identity) return std::move(identity).take_error();
  if (identity->process_id != identity->process_group_id) {
    return fail("terminal supervisor did not own its process group");
  }
  // Joined before anything is started, so that everything the terminal
  // runs, this watchdog too, is in the terminal's cgroup.
  if (launch->cgroup) {
    if (!is_terminal_cgroup(*launch->cgroup)) {
      return fail("terminal supervisor launch contract was invalid");
    }
    if (auto joined = join_cgroup(*launch->cgroup, 0); !joined) {
      return std::move(joined).take_error();
    }
    identity->cgroup = launch->cgroup;
  }
  identity->session_id = static_cast<std::uint32_t>(::getsid(0));
  if (auto adopting = become_subreaper(); !adopting) return std::move(adopting).take_error();
  auto started = start_crash_watchdog(*identity, "guard-" + std::string(run_nonce));
  if (!started) return std::move(started).take_error();
  std::optional<CrashWatchdog> watchdog(std::move(*started));

  UniqueFd lease;
  auto agent = authorize_and_start_agent(*socket_address, *launch, run_nonce, &lease);
  if (!agent) {
    // No agent exists, so nothing needs stopping; an unannounced drop would
    // have the watchdog signal this process before it reports the failure.
    watchdog->stand_down();
    return std::move(agent).take_error();
  }

  int exit_code = 1;
  auto ended = hold_lease(lease.get(), *agent, *watchdog, &exit_code);
  const bool agent_exited = ended && *ended == LeaseEnd::agent_exited;
  // Whatever the agent left behind goes with it: its other groups, what
  // left the session, adopted orphans. After the agent's own exit, what is
  // still in the session is left to the watchdog, which is in the session
  // too and stops it once this process is gone (so the exit is announced at
  // once); what left the session would be handed to init, out of reach.
  (void)end_own_processes({watchdog->process_id()}, agent_exited, kEndGrace, kEndGrace);
  if (agent_exited) {
    watchdog->notify_owner_exiting();
    return exit_code;
  }
  // Dropping the watchdog unannounced makes it stop what is left, this
  // process too, and then end the terminal's cgroup.
  default_end_requests();
  watchdog.reset();
  (void)reap_child(*agent);
  lease.reset();
  if (!ended) return std::move(ended).take_error();
  return 1;
}

}  // namespace corvanta
