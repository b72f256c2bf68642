// The terminal supervisor run from the real executable, with this test in
// the application's place.
#include "terminals/watchdog/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "child_processes.h"
#include "common/base64.h"
#include "common/uuid.h"
#include "terminals/watchdog/loopback_socket.h"
#include "terminals/watchdog/supervisor_launch.h"
#include "terminals/watchdog/supervisor_link.h"
#include "other_user.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::ChildGroup;
using testing::TempDir;

// The longest wait for a process to end; a wait returns as soon as it does. It exceeds the
// 5-second grace that comes before SIGKILL.
constexpr auto kStopDeadline = std::chrono::seconds(10);

// Both UUIDs are new for each launch, so the READY line of one launch never fits another.
SupervisorLaunch shell_launch(const std::string& script) {
  SupervisorLaunch launch;
  launch.terminal_id = new_uuid();
  launch.scope_id = R"(["https://corvanta.example","user-1"])";
  launch.run_nonce = new_uuid();
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  return launch;
}

// Encodes without the contract check that encode_supervisor_launch makes, so tests can hand the
// supervisor launches that break the contract.
std::string encoded(const SupervisorLaunch& launch) {
  return base64url_encode(json_compact(supervisor_launch_to_json(launch)));
}

// Gives -1 when there is no status or when a signal ended the process. No real exit code, 0 to
// 255, can be mistaken for it.
int exit_code(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Bytes sent on the loopback connection `fd` that its peer has not read yet,
// from the kernel's table of sockets; -1 when the peer's end is not there.
long unread_by_peer(int fd) {
  // The length is set again before the second call, because each call reads it as the room
  // available and writes back the size used.
  sockaddr_in mine{}, theirs{};
  socklen_t length = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  length = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return -1;
  // The table writes an address as its four bytes read as one native word.
  auto entry = [](const sockaddr_in& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
    return std::string(text);
  };
  // Each row has the socket's own address first and the remote one second. Putting the peer's
  // address first therefore finds the peer's socket, not ours.
  const std::string wanted = entry(theirs) + " " + entry(mine);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    const auto at = line.find(wanted);
    if (at == std::string::npos) continue;
    unsigned state = 0;
    unsigned long queued = 0, unread = 0;
    // After the addresses come the state and the send and receive queues, all in hexadecimal. The
    // receive queue of the peer's socket is what it has not read yet.
    if (std::sscanf(line.c_str() + at + wanted.size(), " %x %lx:%lx", &state, &queued, &unread) != 3) return -1;
    return static_cast<long>(unread);
  }
  return -1;
}

// One launch as the application drives it: a listener, the supervisor in a
// session of its own (as the pseudo-terminal would start it), and the lease.
class Launch {
 public:
  explicit Launch(const std::string& script) : launch_(shell_launch(script)) {
    auto listener = open_supervisor_listener();
    EXPECT_TRUE(listener) << (listener ? "" : listener.error());
    if (listener) listener_ = std::move(*listener);
  }
  // Also runs when a failed ASSERT leaves a test early. The supervisor leads its own session, so
  // its PID is also its group's number and the negative PID reaches the whole group. The wait then
  // reaps it, before members such as the directory are destroyed.
  ~Launch() {
    if (supervisor_ > 0 && !testing::process_is_dead(supervisor_)) ::kill(-supervisor_, SIGKILL);
    if (supervisor_ > 0) (void)testing::wait_for_exit_status(supervisor_);
  }

  // The launch is encoded at this moment, so changes made through launch() must come first. The
  // nonce is passed twice, inside the launch and as the last argument, and the supervisor refuses
  // to run if they differ. It also needs the new session, since it must own its process group.
  void start_supervisor() {
    supervisor_ = testing::spawn_child_process(
        {testing::corvanta_executable(), "--terminal-supervisor", listener_.address, encoded(launch_),
         launch_.run_nonce},
        ChildGroup::new_session, output());
  }

  // On success the accepted connection is kept as the lease. It stays open until the Launch is
  // destroyed, unless a test ends it sooner.
  Status await_ready() {
    auto lease = await_supervisor_ready(listener_.socket.get(), launch_.run_nonce, launch_.terminal_id);
    if (!lease) return std::move(lease).take_error();
    lease_ = std::move(*lease);
    return {};
  }

  // Starts the agent and waits until it has written its PID.
  Status start_agent() {
    start_supervisor();
    if (auto ready = await_ready(); !ready) return ready;
    return authorize_provider_launch(lease_.get(), launch_.run_nonce);
  }

  std::optional<int> wait_supervisor(std::chrono::milliseconds timeout = kStopDeadline) {
    return testing::wait_for_exit_status(supervisor_, timeout);
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string output() const { return dir_.file("output"); }
  std::string output_text() const { return testing::read_file(output()); }
  // Can be changed because a script that names files in the Launch's directory can only be written
  // once the Launch exists. Such tests start with an empty script and replace the arguments before
  // starting the supervisor.
  SupervisorLaunch& launch() { return launch_; }
  const SupervisorListener& listener() const { return listener_; }
  UniqueFd& lease() { return lease_; }
  pid_t supervisor() const { return supervisor_; }

 private:
  TempDir dir_;
  SupervisorLaunch launch_;
  SupervisorListener listener_;
  UniqueFd lease_;
  pid_t supervisor_ = -1;
};

// Polls, because the supervisor starts the agent only after START has been sent, and the script
// needs time to write its file. Gives no value if the PID does not appear in time.
std::optional<pid_t> wait_for_pid_file(const std::string& path) {
  std::optional<pid_t> pid;
  testing::wait_until([&] { return (pid = testing::read_pid_file(path)).has_value(); });
  return pid;
}

// Every helper a test started has ended by the time it finishes.
class Supervisor : public ::testing::Test {
 protected:
  // Googletest calls this after the test body has returned, when its Launch has already killed and
  // reaped its own supervisor.
  void TearDown() override { EXPECT_TRUE(testing::wait_for_no_children()); }
};

TEST_F(Supervisor, RunsTheAgentAfterStartAndExitsWithItsCode) {
  Launch run("");
  // The listing shows the shell's own descriptors and goes to a file, so the output holds only
  // "ran". Code 3 cannot be confused with 1, which the supervisor gives for its own failures.
  run.launch().args = {"-c", "ls -l /proc/$$/fd > '" + run.file("fds") + "'; echo ran; exit 3"};
  ASSERT_TRUE(run.start_agent());
  EXPECT_EQ(exit_code(run.wait_supervisor()), 3);
  EXPECT_EQ(run.output_text(), "ran\n");
  // The agent holds nothing of the supervisor's: no lease, no watchdog socket.
  const std::string fds = testing::read_file(run.file("fds"));
  // An empty listing would pass the next check without proving anything. Linux shows an open
  // socket there as a link to "socket:[number]".
  EXPECT_NE(fds, "");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST_F(Supervisor, AgentEndedBySignalGivesExitCodeOne) {
  Launch run("kill -KILL $$");
  ASSERT_TRUE(run.start_agent());
  // The agent has no exit code to pass on. The supervisor must still exit normally itself, since
  // exit_code would give -1 if the signal had ended it.
  EXPECT_EQ(exit_code(run.wait_supervisor()), 1);
}

TEST_F(Supervisor, StartWithAnotherNonceNeverRunsTheAgent) {
  Launch run("");
  const std::string marker = run.file("marker");
  run.launch().args = {"-c", "touch '" + marker + "'"};
  run.start_supervisor();
  ASSERT_TRUE(run.await_ready());
  // READY was accepted, so the arguments were good and only the nonce in START is wrong. The
  // marker file would appear if the agent ran even briefly.
  ASSERT_TRUE(authorize_provider_launch(run.lease().get(), "another-nonce"));
  EXPECT_EQ(exit_code(run.wait_supervisor()), 1);
  EXPECT_EQ(run.output_text(), "Corvanta terminal supervisor: terminal provider launch was not authorized\n");
  EXPECT_FALSE(testing::file_exists(marker));
}

TEST_F(Supervisor, LeaseEndingStopsTheAgentsGroup) {
  struct Case {
    const char* name;
    // The descriptor is only lent; the Launch still owns and closes it. That is why the vanishing
    // application is played with shutdown and not with close.
    std::function<void(int lease)> end_lease;
  };
  const Case cases[] = {
      {"DONE in two reads",
       [](int lease) {
         // Without the wait that follows, the kernel could join both parts, and the supervisor
         // would get the whole line in one read.
         ASSERT_EQ(loopback::send_all(lease, "DO"), 0);
         // The rest follows once the supervisor has read the first part.
         EXPECT_TRUE(testing::wait_until([&] { return unread_by_peer(lease) == 0; }))
             << unread_by_peer(lease) << " bytes unread";
         ASSERT_EQ(loopback::send_all(lease, "NE\n"), 0);
       }},
      {"release_supervisor", [](int lease) { release_supervisor(lease); }},
      {"40 bytes of noise", [](int lease) { ASSERT_EQ(loopback::send_all(lease, std::string(40, 'z')), 0); }},
      {"the application vanishes", [](int lease) { ::shutdown(lease, SHUT_RDWR); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch run("");
    const std::string agent_file = run.file("agent");
    // With exec, sleep keeps the PID that the shell wrote, so the file names the process that has
    // to die. Its 60 seconds far exceed the 10-second deadline, so it cannot pass by ending on its
    // own.
    run.launch().args = {"-c", "echo $$ > '" + agent_file + "'; exec sleep 60"};
    ASSERT_TRUE(run.start_agent());
    auto agent = wait_for_pid_file(agent_file);
    ASSERT_TRUE(agent);
    c.end_lease(run.lease().get());
    EXPECT_TRUE(run.wait_supervisor().has_value());
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_is_dead(*agent); }, kStopDeadline));
  }
}

TEST_F(Supervisor, AStrangersReadyIsClosedAndTheRealSupervisorAccepted) {
  Launch run("exit 0");
  auto address = loopback::parse_socket_address(run.listener().address);
  ASSERT_TRUE(address);
  auto stranger = loopback::connect_with_timeout(*address, std::chrono::seconds(2));
  ASSERT_TRUE(stranger) << stranger.error();
  // The stranger connects before the supervisor is started and sends the right terminal id, so the
  // wrong nonce alone must rule it out.
  ASSERT_EQ(loopback::send_all(stranger->get(), "READY " + new_uuid() + " " + run.launch().terminal_id + "\n"), 0);

  run.start_supervisor();
  ASSERT_TRUE(run.await_ready());
  char byte = 0;
  // 0 means an orderly close; a byte sent by the application would give 1.
  EXPECT_EQ(::recv(stranger->get(), &byte, 1, 0), 0);  // closed by the application
  ASSERT_TRUE(authorize_provider_launch(run.lease().get(), run.launch().run_nonce));
  EXPECT_EQ(exit_code(run.wait_supervisor()), 0);
}

// Every local process can see a launch listener's port and connect before
// the supervisor does. Whatever such a peer does, the wait goes on, and the
// silent ones are waited out side by side, not one after another.
TEST_F(Supervisor, WrongPeersNeverEndTheWaitForTheRealSupervisor) {
  Launch run("exit 0");
  auto address = loopback::parse_socket_address(run.listener().address);
  ASSERT_TRUE(address);
  const std::string nonce = run.launch().run_nonce;
  const std::string terminal = run.launch().terminal_id;
  struct Peer {
    const char* what;
    std::string bytes;
    bool hang_up;
  };
  // "READY " and 507 more bytes make 513, one over the longest handshake line. Peers that do not
  // hang up must stay open through the wait, or they would test the same thing as the first two.
  const Peer peers[] = {
      {"closes at once", "", true},
      {"closes mid-line", "READY " + nonce, true},
      {"oversize line", "READY " + std::string(507, 'n') + "\n", false},
      {"not UTF-8", "READY \xc3\x28\n", false},
      {"another launch's line", "READY " + new_uuid() + " " + terminal + "\n", false},
      // Five silent peers held open would take ten seconds one after another.
      {"silent", "", false}, {"silent", "", false}, {"silent", "", false},
      {"silent", "", false}, {"silent", "", false},
  };
  std::vector<UniqueFd> held;
  for (const auto& peer : peers) {
    auto connection = loopback::connect_with_timeout(*address, std::chrono::seconds(2));
    ASSERT_TRUE(connection) << peer.what;
    if (!peer.bytes.empty()) {
      ASSERT_EQ(loopback::send_all(connection->get(), peer.bytes), 0);
    }
    // A connection not moved into the list is closed here, at the end of its turn.
    if (!peer.hang_up) held.push_back(std::move(*connection));
  }

  // Started last, so ten wrong connections have been made before its own.
  run.start_supervisor();
  auto ready = run.await_ready();
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(authorize_provider_launch(run.lease().get(), nonce));
  EXPECT_EQ(exit_code(run.wait_supervisor()), 0);
  // The wrong ones that spoke were closed (reset, when bytes were left
  // unread); nothing was written to any of them.
  char byte = 0;
  // The first two peers hung up, so the first one held is the oversize line. 0 is a close and -1 a
  // reset; 1 would mean that the application had written to it.
  EXPECT_LE(::recv(held[0].get(), &byte, 1, 0), 0);
}

// A peer that runs as another user is not heard, even with the right line.
TEST_F(Supervisor, APeerOfAnotherUserIsNotHeardEvenWithTheRightLine) {
  if (!testing::OtherUser::available()) GTEST_SKIP() << "needs root to act as another user";
  Launch run("exit 0");
  auto address = loopback::parse_socket_address(run.listener().address);
  ASSERT_TRUE(address);
  const std::string line = "READY " + run.launch().run_nonce + " " + run.launch().terminal_id + "\n";
  // The result tells a stranger that could not connect or send, 1, from one that was ignored, 0.
  // Without that check the test could pass with no line ever sent.
  testing::OtherUser stranger([&] {
    auto connection = loopback::connect_with_timeout(*address, std::chrono::seconds(2));
    if (!connection || loopback::send_all(connection->get(), line) != 0) return 1;
    (void)connection->release();  // held until the stranger is let go
    return 0;
  });
  ASSERT_EQ(stranger.result(), 0);
  // No supervisor is started, so the stranger is the only peer and a ready result could come only
  // from its line.
  auto ready = run.await_ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "terminal supervisor did not become ready");
}

TEST_F(Supervisor, NoSupervisorMeansNotReady) {
  Launch run("exit 0");
  // Nothing ever connects, so the wait has to end by its own time limit.
  auto ready = run.await_ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "terminal supervisor did not become ready");
}

TEST_F(Supervisor, KilledSupervisorsWatchdogStopsTheWholeGroup) {
  Launch run("");
  const std::string agent_file = run.file("agent");
  const std::string grandchild_file = run.file("grandchild");
  // An ignored signal stays ignored in child processes, so the one trap covers the inner shell
  // too. The single quotes leave the first $$ to the inner shell, which writes its own PID; the
  // second $$ is the outer shell's. The final wait keeps the outer shell alive.
  run.launch().args = {
      "-c", "trap '' TERM; sh -c 'echo $$ > \"" + grandchild_file +
                "\"; while :; do sleep 1; done' & echo $$ > '" + agent_file + "'; wait"};
  ASSERT_TRUE(run.start_agent());
  auto agent = wait_for_pid_file(agent_file);
  auto grandchild = wait_for_pid_file(grandchild_file);
  ASSERT_TRUE(agent && grandchild);

  ::kill(run.supervisor(), SIGKILL);
  // SIGKILL gives the supervisor no chance to clean up, and the test still holds the lease, so the
  // group has to be stopped by the watchdog.
  ASSERT_TRUE(run.wait_supervisor().has_value());
  // Both ignore SIGTERM, so this takes the 5-second grace and a SIGKILL.
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::process_is_dead(*agent) && testing::process_is_dead(*grandchild); },
      std::chrono::seconds(12)));
}

TEST_F(Supervisor, CtrlCInItsTerminalReachesTheAgentOnly) {
  Launch run("");
  const std::string agent_file = run.file("agent");
  // Code 7 can come only from the trap. The sleeps are short because a shell runs a trap only
  // after its foreground command has ended.
  run.launch().args = {"-c", "trap 'exit 7' INT; echo $$ > '" + agent_file +
                                 "'; while :; do sleep 0.1; done"};
  // Started as the launch starts it: leading a new session on a terminal.
  const std::vector<std::string> argv = {testing::corvanta_executable(), "--terminal-supervisor",
                                         run.listener().address, encoded(run.launch()),
                                         run.launch().run_nonce};
  // These pointers refer to the strings in argv, which must stay unchanged until the exec.
  // Building the list before the fork leaves the child nothing to do but call execv.
  std::vector<char*> c_argv;
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  testing::start_child_reaper();
  int master = -1;
  // forkpty makes the child lead a new session with the terminal as its controlling one, so it
  // owns its process group as the supervisor requires.
  pid_t supervisor = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (supervisor == 0) {
    ::execv(c_argv[0], c_argv.data());
    ::_exit(127);
  }
  ASSERT_GT(supervisor, 0);
  // The master side has to stay open, since closing it would hang up the terminal under the
  // supervisor.
  UniqueFd terminal(master);
  ASSERT_TRUE(run.await_ready());
  ASSERT_TRUE(authorize_provider_launch(run.lease().get(), run.launch().run_nonce));
  // The script sets its trap before it writes the PID, so once the file is there Ctrl-C cannot
  // arrive too early.
  ASSERT_TRUE(wait_for_pid_file(agent_file));

  // Byte 3 is Ctrl-C. The terminal turns it into SIGINT for its foreground process group.
  ASSERT_EQ(::write(terminal.get(), "\x03", 1), 1);
  // The Launch does not know this PID, so the supervisor is reaped here and not in its destructor.
  // A supervisor ended by the SIGINT would give -1.
  EXPECT_EQ(exit_code(testing::wait_for_exit_status(supervisor)), 7);
}

TEST_F(Supervisor, RefusesBadArgumentsBeforeStartingAnything) {
  TempDir dir;
  const SupervisorLaunch good = shell_launch("exit 0");
  auto with = [&](auto change) {
    SupervisorLaunch copy = good;
    change(copy);
    return encoded(copy);
  };
  struct Case {
    std::string address;
    std::string launch;
    std::string nonce;
    const char* message;
  };
  const std::string valid = encoded(good);
  // One byte over 65536 once decoded. Spaces are not a launch either, so the message about the
  // limit shows that size is checked before the text is parsed.
  const std::string too_long = base64url_encode(std::string(65537, ' '));
  // Written by hand, because a SupervisorLaunch cannot hold the same key twice.
  const std::string repeated = base64url_encode(
      R"({"version":1,"version":1,"terminal_id":")" + good.terminal_id +
      R"(","scope_id":"s","run_nonce":")" + good.run_nonce + R"(","program":"/bin/sh","args":[]})");
  // Every row runs in the test's own process group, yet only the last one reports that. The
  // argument checks therefore come first, and a row must break just the rule it names. Nothing
  // needs to listen on port 1, since each row is refused before a connection matters.
  const Case cases[] = {
      {"localhost:5000", valid, good.run_nonce, "terminal supervisor address was invalid"},
      {"10.0.0.1:5000", valid, good.run_nonce, "terminal supervisor authorization was invalid"},
      {"127.0.0.1:1", valid, "", "terminal supervisor authorization was invalid"},
      {"127.0.0.1:1", valid + "=", good.run_nonce, "terminal supervisor launch was not valid base64"},
      {"127.0.0.1:1", too_long, good.run_nonce, "terminal supervisor launch exceeded its limit"},
      {"127.0.0.1:1", repeated, good.run_nonce, "terminal supervisor launch was malformed"},
      {"127.0.0.1:1", with([](auto& l) { l.args.assign(257, "a"); }), good.run_nonce,
       "terminal supervisor launch contract was invalid"},
      {"127.0.0.1:1", with([](auto& l) { l.terminal_id = "not-a-uuid"; }), good.run_nonce,
       "terminal supervisor launch contract was invalid"},
      {"127.0.0.1:1", valid, good.run_nonce + "x", "terminal supervisor launch nonce did not match"},
      // Started inside this test's process group instead of its own.
      {"127.0.0.1:1", valid, good.run_nonce, "terminal supervisor did not own its process group"},
  };
  for (const auto& c : cases) {
    // The row's index, taken from its address in the array, names a separate output file. This
    // works only while the loop variable is a reference.
    const std::string output = dir.file("output-" + std::to_string(&c - cases));
    pid_t pid = testing::spawn_child_process(
        {testing::corvanta_executable(), "--terminal-supervisor", c.address, c.launch, c.nonce},
        ChildGroup::same, output);
    EXPECT_EQ(exit_code(testing::wait_for_exit_status(pid)), 1) << c.message;
    EXPECT_EQ(testing::read_file(output), std::string("Corvanta terminal supervisor: ") + c.message + "\n");
  }

  // With the nonce left out the argument count is wrong: the exit code is still 1, but no message
  // is printed.
  const std::string output = dir.file("output-count");
  pid_t pid = testing::spawn_child_process(
      {testing::corvanta_executable(), "--terminal-supervisor", "127.0.0.1:1", valid}, ChildGroup::same,
      output);
  EXPECT_EQ(exit_code(testing::wait_for_exit_status(pid)), 1);
  EXPECT_EQ(testing::read_file(output), "");
}

}  // namespace
}  // namespace corvanta
