/*
 * Starts an agent under a supervisor process in a new pseudo-terminal and records how the launch
 * went. `launch_terminal` runs one `Launch` object through its steps, each leaving in the fields
 * what later steps read. The order matters: the record is saved as starting, with the process
 * identity, and the session is live before the supervisor is told to run the agent. A failure
 * before the supervisor exists is recorded as failed. After that the launch first tries to stop
 * the process, and what it records depends on whether the stop was confirmed.
 */
#include "terminals/runtime/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>

#include "common/child_process.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/file_write.h"
#include "common/system_error.h"
#include "common/uuid.h"
#include "terminals/containment/process_table.h"
#include "terminals/containment/terminal_cgroup.h"
#include "terminals/providers/provider_launch_command.h"
#include "terminals/providers/provider_search_path.h"
#include "terminals/pty/pseudo_terminal.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/session_stop.h"
#include "terminals/runtime/session_threads.h"
#include "terminals/watchdog/process_group.h"
#include "terminals/watchdog/supervisor_launch.h"
#include "terminals/watchdog/supervisor_link.h"

extern char** environ;

namespace corvanta {
namespace {

// The application's environment with the agent's variables set.
std::vector<std::string> agent_environment(const RuntimeState& runtime,
                                           const TerminalRecord& record,
                                           const std::string& search_path,
                                           const std::string& events_token,
                                           const std::string& run_nonce,
                                           const std::optional<std::string>& own_executable) {
  // A map, so each name appears once and the assignments below replace inherited values instead of
  // adding a second entry.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c". An entry
    // without one is dropped.
    auto eq = text.find('=');
    if (eq != std::string::npos) env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  env["PATH"] = search_path;
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  // Inherited values must never point an agent at another app's receiver.
  env.erase("CORVANTA_TERMINAL_EVENTS_URL");
  if (runtime.event_endpoint_url) env["CORVANTA_TERMINAL_EVENTS_URL"] = *runtime.event_endpoint_url;
  env["CORVANTA_TERMINAL_EVENTS_TOKEN"] = events_token;
  env["CORVANTA_TERMINAL_ID"] = record.id;
  env["CORVANTA_CHANNEL_ID"] = record.channel_id;
  env["CORVANTA_WORKSPACE_ID"] = record.workspace_id;
  env["CORVANTA_TERMINAL_RUN_NONCE"] = run_nonce;
  // Erased first, so that without an own executable no inherited value gets through to the agent.
  env.erase("CORVANTA_TERMINAL_HOOK_BIN");
  if (own_executable) env["CORVANTA_TERMINAL_HOOK_BIN"] = *own_executable;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Saves the record as it now stands; a save failure only goes to stderr,
// since the launch already has a message to return.
void save_outcome(RuntimeState& runtime, TerminalRecord record) {
  record.updated_at = now_millis();
  auto saved = insert_record(runtime, std::move(record));
  if (!saved) diag::terminals(saved.error());
}

// One launch, step by step. A step that fails has already recorded the
// outcome on the record and returns the message.
class Launch {
 public:
  Launch(RuntimeState& runtime, TerminalRecord record, const LaunchOptions& options)
      : runtime_(runtime), record_(std::move(record)), options_(options) {}

  Result<TerminalRecord> run() {
    if (auto step = check_session_limit(); !step) return std::move(step).take_error();
    if (auto step = build_command(); !step) return std::move(step).take_error();
    if (auto step = open_terminal(); !step) return std::move(step).take_error();
    draw_secrets();
    if (auto step = prepare_supervisor(); !step) return std::move(step).take_error();
    if (auto step = start_supervisor(); !step) return std::move(step).take_error();
    if (auto step = identify_supervisor(); !step) return std::move(step).take_error();
    if (auto step = await_handshake(); !step) return std::move(step).take_error();
    if (auto step = save_starting(); !step) return std::move(step).take_error();
    start_live_session();
    if (auto step = authorize_agent(); !step) return std::move(step).take_error();
    auto running = save_running();
    if (!running) return running;
    if (auto step = type_setup_command(); !step) return std::move(step).take_error();
    return running;
  }

 private:
  // Runs before anything is created, so a refusal leaves only the record to update. With one slot
  // left the launch passes; at the limit it is refused.
  Status check_session_limit() {
    std::size_t live_count;
    {
      // The count is copied out so the lock is released before `failed`, which saves the history;
      // the snapshot for that save takes the sessions lock itself.
      auto sessions = runtime_.sessions.lock();
      live_count = sessions->live.size();
    }
    if (live_count < kLiveSessionLimit) return {};
    return failed("at most " + std::to_string(kLiveSessionLimit) + " terminals can run at once");
  }

  // The agent's program and arguments on the desktop PATH.
  Status build_command() {
    // Kept in a field because the same path finds the program here and becomes the agent's PATH
    // later.
    search_path_ = provider_search_path();
    std::optional<std::string> shell_setup;
    // A setup command takes one of two ways: one that is not typed becomes part of the launch
    // command here, and a typed one waits for `type_setup_command`.
    if (options_.setup && !options_.setup->typed) shell_setup = options_.setup->command;
    auto command = provider_launch_command(record_.provider, record_.provider_session_id,
                                           options_.resume, shell_setup, search_path_);
    if (!command) return failed(command.error());
    command_ = std::move(*command);
    return {};
  }

  Status open_terminal() {
    // Without a requested size the terminal gets 32 rows and 120 columns; requested and default
    // values both go through the clamp.
    auto pty = open_pseudo_terminal(clamp_terminal_size(options_.rows.value_or(32)),
                                    clamp_terminal_size(options_.cols.value_or(120)));
    if (!pty) return failed("could not create a pseudo-terminal: " + pty.error());
    pty_ = std::move(*pty);
    return {};
  }

  // Fresh values for each launch. The events token goes to the agent's environment and the
  // runtime's token table. The run nonce ties together the contract, the cgroup name, the
  // handshake, the record and the authorization, so a relaunch of the same record cannot be taken
  // for its earlier run.
  void draw_secrets() {
    events_token_ = new_uuid();
    instance_id_ = new_uuid();
    run_nonce_ = new_uuid();
  }

  // The launch contract, the listener the supervisor reports to and the
  // executable that runs as supervisor.
  Status prepare_supervisor() {
    SupervisorLaunch contract{1, record_.id, record_.scope_id, run_nonce_, command_.program,
                              command_.args};
    // Has to come before the contract is encoded, since the contract carries the cgroup. It stays
    // empty when none could be made, and the launch goes on.
    create_cgroup();
    contract.cgroup = cgroup_;
    auto encoded = encode_supervisor_launch(contract);
    if (!encoded) return failed(encoded.error());
    contract_ = std::move(*encoded);
    // Opened before the supervisor starts, because its address is part of the supervisor's command
    // line.
    auto listener = open_supervisor_listener();
    if (!listener) return failed(listener.error());
    listener_ = std::move(*listener);
    auto executable = runtime_.helper_executable.empty()
                          ? supervisor_executable()
                          : Result<std::string>(runtime_.helper_executable);
    if (!executable) return failed(executable.error());
    executable_ = std::move(*executable);
    return {};
  }

  // A cgroup for this run, where the app's own cgroup lets one be made.
  // Without, the terminal is contained by its session and the supervisor's
  // descendants alone; the log says so once.
  void create_cgroup() {
    if (!runtime_.terminal_cgroups.load()) return;
    auto made = create_terminal_cgroup(record_.id + "-" + run_nonce_);
    if (made) {
      cgroup_ = std::move(*made);
      return;
    }
    // `exchange` returns the previous value, so only the launch that turns the flag off logs the
    // message. Later launches leave at the check above without trying again.
    if (runtime_.terminal_cgroups.exchange(false)) {
      diag::terminals("terminals run without a cgroup of their own (" + made.error() +
                      "); their processes are contained by session and descendants only");
    }
  }

  // The supervisor as the leader of the terminal's new session.
  Status start_supervisor() {
    ChildProgram child;
    child.argv = supervisor_command(executable_, listener_.address, contract_, run_nonce_);
    child.env = agent_environment(runtime_, record_, search_path_, events_token_, run_nonce_,
                                  executable_);
    child.cwd = record_.cwd;
    auto spawned = spawn_in_pseudo_terminal(pty_, child);
    // Closed in this process whether or not the spawn worked. If it stayed open here, the master
    // side would not see the terminal hang up when the child's side closes.
    pty_.slave.reset();
    if (!spawned) {
      return failed("could not start " + std::string(provider_label(record_.provider)) + ": " +
                    spawned.error());
    }
    pid_ = *spawned;
    return {};
  }

  // Who the supervisor is; it must lead its own process group.
  Status identify_supervisor() {
    auto captured = capture_process_identity(static_cast<std::uint32_t>(pid_));
    if (!captured) {
      // No identity exists to signal the group by, so the process is killed by its ID. It is an
      // unreaped child of this process, so that ID cannot have passed to another process.
      kill_and_reap(pid_);
      return unknown(captured.error(),
                     captured.error() +
                         ". The guarded launcher was stopped, but its process group could not be "
                         "identified; discard this stale record only after checking the machine.",
                     false);
    }
    identity_ = *captured;
    // The supervisor joins the cgroup itself before it starts anything;
    // everything in it is the terminal's from the start, so it is recorded
    // now, for any stop that follows.
    identity_.cgroup = cgroup_;
    // Optional: if the entry cannot be read, the launch goes on without a session ID in the
    // identity.
    if (auto entry = read_process_entry(pid_)) {
      identity_.session_id = static_cast<std::uint32_t>(entry->session);
    }
    // Later stops signal the whole group, so the group must belong to the supervisor alone.
    // Example: process 4120 in group 4120 passes; process 4120 in group 900 is killed by its own
    // ID, since a signal to group 900 could reach unrelated processes.
    if (identity_.process_group_id == identity_.process_id) return {};
    kill_and_reap(pid_);
    const std::string message = "the terminal supervisor did not start in its own process group";
    return unknown(message, message, true);
  }

  Status await_handshake() {
    auto lease = await_supervisor_ready(listener_.socket.get(), run_nonce_, record_.id);
    if (lease) {
      lease_ = std::move(*lease);
      return {};
    }
    // Only a confirmed stop allows `failed`, which clears the process fields. Otherwise `unknown`
    // keeps the identity on the record, so the process can still be traced. Reaping keeps the
    // stopped child from staying behind as a zombie.
    if (auto stopped = signal_guarded_group(identity_, runtime_.timeouts.group_stop); stopped) {
      (void)reap_child(pid_);
      return failed(lease.error());
    }
    return unknown(lease.error(),
                   lease.error() + ". Corvanta could not confirm the exact spawned process group "
                                   "stopped.",
                   true);
  }

  // The record as starting, saved before the agent may run.
  Status save_starting() {
    record_.status = TerminalStatus::starting;
    record_.launch_guard_version = kLaunchGuardVersion;
    record_.process_id = static_cast<std::uint32_t>(pid_);
    record_.process_identity = identity_;
    record_.run_nonce = run_nonce_;
    auto starting = insert_record(runtime_, record_);
    if (starting) {
      // Takes back the stored copy, which carries the new `updated_at`.
      record_ = *starting;
      return {};
    }
    lease_.reset();
    // `insert_record` changes the registry before it saves, so the starting record is already in
    // memory although the save failed. Both outcomes below replace it.
    if (auto stopped = signal_guarded_group(identity_, runtime_.timeouts.group_stop); stopped) {
      (void)reap_child(pid_);
      return failed(starting.error());
    }
    return unknown(starting.error(),
                   starting.error() + ". Corvanta could not confirm the guarded launcher stopped.",
                   true);
  }

  // The live session, seeded with the stored scrollback, with its threads.
  void start_live_session() {
    session_ = std::make_shared<LiveSession>();
    session_->terminal_id = record_.id;
    session_->instance_id = instance_id_;
    session_->supervisor = identity_;
    session_->supervisor_pid = pid_;
    session_->hold_lease(std::move(lease_));
    session_->pump = std::make_unique<PtyPump>(std::move(pty_.master));
    {
      auto output_store = runtime_.output_store.lock();
      auto it = output_store->find(record_.id);
      // The session is not shared yet: its own lock is free.
      if (it != output_store->end()) session_->output.restore(it->second);
    }
    {
      // Once listed as live, the session is where a history save takes this terminal's scrollback
      // from, instead of the output store.
      auto sessions = runtime_.sessions.lock();
      sessions->live[record_.id] = session_;
    }
    {
      // Registered before the agent is authorized, so that its first event already finds the
      // token.
      auto event_tokens = runtime_.event_tokens.lock();
      (*event_tokens)[record_.id] = events_token_;
    }
    // `shared_from_this` requires that the runtime is owned by a `shared_ptr`.
    start_session_threads(runtime_.shared_from_this(), session_);
  }

  // START: the supervisor may run the agent now.
  Status authorize_agent() {
    Status authorized = session_->authorize_agent(run_nonce_);
    if (authorized) return {};
    // The session and its threads exist by now, so the stop goes through the session. It leaves
    // the live table only after a confirmed stop; otherwise it stays listed and still counts
    // towards the session limit.
    auto stopped = stop_live_session(runtime_, *session_);
    if (stopped) {
      remove_session();
      return failed(authorized.error());
    }
    return unknown(authorized.error(),
                   authorized.error() + ". Corvanta could not confirm the guarded launcher "
                                        "stopped: " + stopped.error(),
                   true);
  }

  Result<TerminalRecord> save_running() {
    // Clears what an earlier run of the same record left behind, such as its exit code, stop
    // reason and archive time. The change is made to the registry's record; `record_` keeps its
    // starting status.
    auto running = update_record(runtime_, record_.id, [&](TerminalRecord& r) {
      r.status = TerminalStatus::running;
      r.stop_reason.reset();
      r.archived_at.reset();
      r.exit_code.reset();
      r.last_error.reset();
      r.process_id = static_cast<std::uint32_t>(pid_);
      r.process_identity = identity_;
      r.run_nonce = run_nonce_;
    });
    if (running) return running;
    auto stopped = stop_live_session(runtime_, *session_);
    if (stopped) {
      remove_session();
      return failed(running.error());
    }
    // `update_record` had already set the registry's record to running before its save failed.
    // That status stays, since the processes may still run, and only the message is added. It is
    // held in memory until a later save writes it.
    std::string message = running.error() +
                          "; the exact spawned process tree also could not be stopped: " +
                          stopped.error();
    {
      auto registry = runtime_.registry.lock();
      auto it = registry->find(record_.id);
      if (it != registry->end()) it->second.last_error = message;
    }
    return fail(std::move(message));
  }

  // A reviewed setup command that is typed into the started agent.
  Status type_setup_command() {
    if (!options_.setup || !options_.setup->typed) return {};
    // The carriage return is what the Enter key sends to a terminal.
    if (auto sent = session_->pump->send(options_.setup->command + "\r"); !sent) {
      return fail("could not start the reviewed plugin setup: " + sent.error());
    }
    return {};
  }

  // Records the launch as failed and returns the message.
  Error failed(std::string message) {
    // A cgroup can only be removed once no process is left in it, so a populated one stays.
    if (cgroup_ && !cgroup_populated(*cgroup_)) remove_cgroup(*cgroup_);
    TerminalRecord record = record_;
    record.status = TerminalStatus::failed;
    record.last_error = message;
    record.process_id.reset();
    record.process_identity.reset();
    record.run_nonce.reset();
    record.stop_reason.reset();
    // A first launch that failed has no provider session to return to, so its ID is dropped. A
    // failed resume keeps the ID, so the same session can be resumed again.
    if (!options_.resume) {
      record.provider_session_id.reset();
      record.provider_session_established = false;
    }
    save_outcome(runtime_, std::move(record));
    return fail(std::move(message));
  }

  // Records that the launch's processes may still exist.
  Error unknown(std::string returned, std::string last_error, bool with_identity) {
    TerminalRecord record = record_;
    record.status = TerminalStatus::unknown;
    record.last_error = std::move(last_error);
    record.process_id = static_cast<std::uint32_t>(pid_);
    record.run_nonce = run_nonce_;
    if (with_identity) record.process_identity = identity_;
    save_outcome(runtime_, std::move(record));
    return fail(std::move(returned));
  }

  void remove_session() {
    {
      auto sessions = runtime_.sessions.lock();
      auto it = sessions->live.find(record_.id);
      // Erases the entry only if it still holds this launch's session; another session under the
      // same ID is left alone.
      if (it != sessions->live.end() && it->second == session_) sessions->live.erase(it);
    }
    // Called after the sessions lock has been released.
    retire_session(runtime_, record_.id);
  }

  RuntimeState& runtime_;
  TerminalRecord record_;
  // A reference, so the caller's options must outlive the launch.
  const LaunchOptions& options_;
  std::string search_path_;
  ProviderCommand command_;
  PseudoTerminal pty_;
  std::string events_token_;
  std::string instance_id_;
  std::string run_nonce_;
  std::string contract_;
  SupervisorListener listener_;
  std::string executable_;
  std::optional<std::string> cgroup_;
  // Stays -1 until the supervisor is spawned. `unknown` writes it to the record, so only steps
  // after the spawn may call that method.
  pid_t pid_ = -1;
  ProcessIdentity identity_;
  // Holds the lease only between the handshake and `start_live_session`.
  UniqueFd lease_;
  std::shared_ptr<LiveSession> session_;
};

}  // namespace

// The unnamed lock parameter makes the caller hold the operation lock for the whole launch. The
// session limit depends on it: the count is read early and the session is added much later, so two
// launches side by side could both take the last slot.
Result<TerminalRecord> launch_terminal(RuntimeState& runtime, const OperationLock&,
                                       TerminalRecord record, const LaunchOptions& options) {
  return Launch(runtime, std::move(record), options).run();
}

}  // namespace corvanta
