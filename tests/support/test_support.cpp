/*
 * Runs child processes for tests and adds small file, socket and polling helpers. A
 * BackgroundProcess redirects its child's output to files in its own temporary directory, so a
 * chatty child cannot block on a full pipe. A successful wait reaps the child and collects both
 * files; after that, signal does nothing and wait gives nullopt. run_process uses the same class
 * and kills the child at the timeout.
 */
#include "test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace corvanta::testing {
namespace {

// Splits at the first '=', so "A=b=c" gives A the value "b=c". The map keeps one entry per name,
// which lets an option replace or remove the inherited one.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
            const std::string& stdin_path, const std::string& out_path,
            const std::string& err_path) {
  // Everything that allocates is done before the fork, since a child forked from a process with
  // several threads may only make async-signal-safe calls until it execs. Both pointer arrays end
  // in a null, as execve requires.
  std::vector<std::string> env = build_environment(options);
  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdin_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // No PATH search takes place, so argv[0] must be a path. If the call fails, _exit ends the
    // child without flushing output buffers copied from the test.
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  return pid;
}

ProcessResult finish(int status) {
  ProcessResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/corvanta-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

bool file_exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::string corvanta_executable() { return CORVANTA_EXECUTABLE; }

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string source_dir() { return CORVANTA_SOURCE_DIR; }

std::string fake_agents_dir() { return source_dir() + "/tests/fixtures/agents"; }

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  BackgroundProcess process(argv, options);
  auto result = process.wait(options.timeout);
  if (result) return *result;
  process.signal(SIGKILL);
  // The second wait reaps the killed child and picks up what it wrote before the timeout; the
  // default result stands in if even that wait runs out.
  ProcessResult timed_out = process.wait(std::chrono::seconds(10)).value_or(ProcessResult{});
  timed_out.timed_out = true;
  return timed_out;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  std::string stdin_path = "/dev/null";
  if (options.stdin_data) {
    stdin_path = files_.file("stdin");
    write_file(stdin_path, *options.stdin_data);
  }
  pid_ = spawn(argv, options, stdin_path, files_.file("stdout"), files_.file("stderr"));
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string BackgroundProcess::out() const { return read_file(files_.file("stdout")); }
std::string BackgroundProcess::err() const { return read_file(files_.file("stderr")); }

void BackgroundProcess::signal(int sig) {
  // Once reaped, the pid may belong to an unrelated process.
  if (!reaped_) kill(pid_, sig);
}

std::optional<ProcessResult> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The deadline is checked afterwards, so even a zero
    // timeout looks once.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      ProcessResult result = finish(status);
      result.out = out();
      result.err = err();
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition is evaluated at least once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace corvanta::testing
