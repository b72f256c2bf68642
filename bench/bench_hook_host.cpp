/*
 * Hosts an event receiver on a loopback port inside the benchmark process and runs short-lived
 * children that post to it. The constructor prepares one terminal record with its token and live
 * session, and start() then opens the socket and fixes the URL. The child environment and the curl
 * command are built from that URL and token, so start() has to succeed before either is asked for.
 * An accepted event comes back through the runtime's event emitter, which raises the counter that
 * callers compare before and after a child.
 */
#include "bench_hook_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "common/system_error.h"
#include "common/uuid.h"
#include "terminals/hook_bridge/hook_envelope.h"
#include "terminals/runtime/live_session.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvanta::bench {
namespace {

// Scratch input for a child: no need to reach stable storage.
Result<std::string> write_bench_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may reach the file only on close, so the stream is tested afterwards; a test
  // before it could miss a failed last write.
  out.close();
  if (!out) return fail("could not write " + path);
  return path;
}

}  // namespace

// The registry entry, the events token and the live session are all filed under the same record
// ID, which hook_environment() and write_envelope() later hand to the posting side.
HookReceiverHost::HookReceiverHost() {
  runtime_ = make_runtime_state(true, dir_.path() + "/data");
  terminal_runtime_ = std::make_shared<TerminalRuntime>(runtime_);
  std::filesystem::create_directories(runtime_->scrollback_dir);
  runtime_->device_id = "device-1";
  runtime_->access.lock()->principal_scope = "scope-1";
  runtime_->access.lock()->access_open = true;
  // The callback holds a bare `this`, so it must be removed before the host goes away. Other
  // events pass through uncounted.
  runtime_->set_event_emitter([this](std::string_view event, const Json&) {
    if (event == kProviderEventName) accepted_.fetch_add(1);
  });
  questions_ = std::make_shared<ProviderQuestions>();
  runtime_->question_hooks = question_hooks_for(questions_);

  record_ = bench_record(TerminalProvider::claude_code, dir_.path(), TerminalStatus::running);
  (*runtime_->registry.lock())[record_.id] = record_;
  token_ = new_uuid();
  (*runtime_->event_tokens.lock())[record_.id] = token_;
  auto session = std::make_shared<LiveSession>();
  session->terminal_id = record_.id;
  runtime_->sessions.lock()->live[record_.id] = session;
}

HookReceiverHost::~HookReceiverHost() {
  // The receiver goes first, while the emitter and counter it can reach still exist. The emitter
  // is then cleared because the runtime is shared and is destroyed after accepted_, which is
  // declared last and so goes first.
  receiver_.reset();
  runtime_->set_event_emitter(nullptr);
}

Status HookReceiverHost::start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("could not open the receiver's socket: " + last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still zero here, so the kernel picks a free one. getsockname() writes
  // the chosen port back into `address`, from which the URL is built.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The error text is taken before close(), which may overwrite errno.
    std::string error = last_os_error();
    ::close(fd);
    return fail("could not listen on loopback: " + error);
  }
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/terminal-events";
  auto started = EventReceiver::start(fd, terminal_runtime_, questions_);
  if (!started) return std::move(started).take_error();
  receiver_ = std::move(started).value();
  return {};
}

// Inherited CORVANTA_ variables are dropped before this host's own are appended; otherwise a
// benchmark run from inside such a terminal would pass on two values for one name. The rest of the
// environment is kept as it is.
std::vector<std::string> HookReceiverHost::hook_environment() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("CORVANTA_", 0) != 0) env.emplace_back(*entry);
  }
  env.push_back("CORVANTA_TERMINAL_EVENTS_URL=" + url_);
  env.push_back("CORVANTA_TERMINAL_EVENTS_TOKEN=" + token_);
  env.push_back("CORVANTA_TERMINAL_ID=" + record_.id);
  env.push_back("CORVANTA_CHANNEL_ID=" + record_.channel_id);
  env.push_back("CORVANTA_WORKSPACE_ID=" + record_.workspace_id);
  return env;
}

Result<std::string> HookReceiverHost::write_payload(const Json& payload,
                                                    const std::string& name) const {
  return write_bench_file(dir_.path() + "/" + name, json_compact(payload));
}

Result<std::string> HookReceiverHost::write_envelope(const Json& payload,
                                                     const std::string& name) const {
  HookEnvelopeFields fields;
  fields.id = new_uuid();
  fields.occurred_at = current_occurred_at();
  fields.provider = "claude-code";
  fields.kind = "turn.prompt-submitted";
  fields.terminal_id = record_.id;
  fields.channel_id = record_.channel_id;
  fields.workspace_id = record_.workspace_id;
  // The payload goes through compact text because the envelope builder takes a HookJson, not the
  // Json used here.
  auto body = encode_hook_json(build_hook_envelope(fields, HookJson::parse(json_compact(payload))));
  if (!body) return std::move(body).take_error();
  return write_bench_file(dir_.path() + "/" + name, *body);
}

// With --fail, an HTTP status of 400 or above becomes a non-zero exit, which reap_child() reports
// as an error. --noproxy "*" keeps proxy settings in the environment from diverting the loopback
// request, and --data-binary sends the file's bytes unaltered.
std::vector<std::string> HookReceiverHost::curl_command(const std::string& envelope_path) const {
  return {"curl",       "--silent",         "--fail",  "--noproxy",
          "*",          "--output",         "/dev/null", "-H",
          "Authorization: Bearer " + token_, "-H",     "Content-Type: application/json",
          "--data-binary", "@" + envelope_path, url_};
}

std::vector<std::string> async_hook_command(const std::string& executable) {
  return {executable, "--terminal-hook", "--provider", "claude-code", "--delivery", "async"};
}

// The pointer arrays borrow the strings of `argv` and `env`, which therefore have to stay
// unchanged until the spawn returns. `argv` needs at least one entry. A returned pid is still
// unreaped, and the caller has to pass it to reap_child().
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& input_path) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp() returns its error number instead of setting errno, hence os_error_text(err)
  // below.
  int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail("could not start " + argv[0] + ": " + os_error_text(err));
  return pid;
}

Status reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("could not wait for a child: " + last_os_error());
  }
  // Death by a signal counts as failure too. The message carries the raw wait status, not the exit
  // code: on Linux, exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("a child failed with wait status " + std::to_string(status));
  }
  return {};
}

// The span covers process creation, the child's whole run and the wait for it. Input files are
// written by the caller beforehand and stay outside it.
Result<double> run_child_ms(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& input_path) {
  const auto start = Clock::now();
  auto pid = spawn_child(argv, env, input_path);
  if (!pid) return std::move(pid).take_error();
  if (auto reaped = reap_child(*pid); !reaped) return std::move(reaped).take_error();
  return elapsed_ms(start, Clock::now());
}

const Json& prompt_payload() {
  // Built once on first use and kept until the program ends, so the returned reference stays valid
  // between calls.
  static const Json payload = {{"session_id", "0b7c1f0e-9c55-4a51-8f2f-3f7a1a1d2e11"},
                               {"transcript_path", "/tmp/transcript.jsonl"},
                               {"cwd", "/tmp"},
                               {"hook_event_name", "UserPromptSubmit"},
                               {"prompt_id", "9a1d3c52-4f0e-4d7b-a1f3-7b2c9e0d5a11"},
                               {"permission_mode", "default"},
                               {"prompt", "Run the tests and fix what fails"}};
  return payload;
}

}  // namespace corvanta::bench
