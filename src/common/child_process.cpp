/*
 * Launches programs through posix_spawn with a controlled signal state, chosen standard streams
 * and no further inherited descriptors, and collects them when they end. spawn_child fills one
 * SpawnSetup by way of configure_signals and configure_streams, then hands it to posix_spawnp with
 * the argument and environment arrays. Both helpers return 0 or an error number, which spawn_child
 * turns into its failure text. The resulting pid is for reap_child or kill_and_reap to collect, so
 * that no zombie stays behind.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "common/descriptor_limit.h"
#include "common/system_error.h"

extern char** environ;

namespace corvanta {
namespace {

// Owns the posix_spawn attribute and file-action objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    // Destroying an object whose init failed is undefined, so each one is released only if its own
    // init succeeded.
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return attr_ok_ && actions_ok_; }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;

 private:
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

int configure_signals(SpawnSetup& setup, const ChildSpawn& request) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session already brings its own process group, so new_process_group is not consulted when
  // a terminal path is given.
  if (!request.terminal_path.empty()) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for the child's own pid: child 4321 becomes leader of group 4321.
    if (int err = posix_spawnattr_setpgroup(&setup.attr_, 0)) return err;
  }
  if (int err = posix_spawnattr_setsigmask(&setup.attr_, &none)) return err;
  if (int err = posix_spawnattr_setsigdefault(&setup.attr_, &all)) return err;
  return posix_spawnattr_setflags(&setup.attr_, static_cast<short>(flags));
}

int configure_streams(SpawnSetup& setup, const ChildSpawn& request) {
  posix_spawn_file_actions_t* actions = &setup.actions_;
  if (!request.terminal_path.empty()) {
    // The first terminal a session leader opens becomes its controlling one.
    if (int err = posix_spawn_file_actions_addopen(actions, 0, request.terminal_path.c_str(),
                                                   O_RDWR, 0)) {
      return err;
    }
    if (int err = posix_spawn_file_actions_adddup2(actions, 0, 1)) return err;
    if (int err = posix_spawn_file_actions_adddup2(actions, 0, 2)) return err;
  } else if (request.stdout_fd >= 0 || request.stderr_fd >= 0) {
    if (int err = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0)) {
      return err;
    }
    if (request.stdout_fd >= 0) {
      if (int err = posix_spawn_file_actions_adddup2(actions, request.stdout_fd, 1)) return err;
    }
    if (request.stderr_fd >= 0) {
      if (int err = posix_spawn_file_actions_adddup2(actions, request.stderr_fd, 2)) return err;
    }
  } else if (request.null_stdio) {
    if (int err = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDWR, 0)) {
      return err;
    }
    if (int err = posix_spawn_file_actions_adddup2(actions, 0, 1)) return err;
    if (int err = posix_spawn_file_actions_adddup2(actions, 0, 2)) return err;
  }
  // File actions run in the order added, so a relative terminal path is still opened from the
  // caller's directory.
  if (!request.cwd.empty()) {
    if (int err = posix_spawn_file_actions_addchdir_np(actions, request.cwd.c_str())) return err;
  }
  // Must stay last: a source such as stdout_fd 7 has to be open until it has been copied onto 1.
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

// Builds the null-terminated pointer array exec expects; two strings give three entries. The
// pointers borrow from `texts`, which must outlive the result unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> spawn_child(const ChildSpawn& request) {
  if (request.argv.empty()) return fail(os_error_text(EINVAL));
  SpawnSetup setup;
  if (!setup.ok()) return fail(os_error_text(ENOMEM));
  if (int err = configure_signals(setup, request); err != 0) return fail(os_error_text(err));
  if (int err = configure_streams(setup, request); err != 0) return fail(os_error_text(err));
  std::vector<char*> argv = c_strings(request.argv);
  std::vector<char*> env;
  // A present but empty list gives the child an empty environment; only an absent one falls back
  // to `environ`.
  if (request.env) env = c_strings(*request.env);
  pid_t pid = -1;
  // posix_spawnp looks a bare name up on PATH; a name with a slash is used
  // as is. glibc starts the child with every signal blocked and reports a
  // failed exec (or chdir) as the call's own error.
  int err = posix_spawnp(&pid, request.program.c_str(), &setup.actions_, &setup.attr_,
                         argv.data(), request.env ? env.data() : environ);
  if (err != 0) return fail(os_error_text(err));
  restore_descriptor_limit_of(pid);
  return pid;
}

// Blocks until the child ends. The result is the raw wait status, to be read with WIFEXITED and
// its relatives: on Linux, exit code 3 arrives as 768.
std::optional<int> reap_child(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t waited = ::waitpid(pid, &status, 0);
    if (waited == pid) return status;
    if (waited < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Call only for a child not yet reaped, since its pid could otherwise belong to another process.
// The signal reaches that one process, not its group.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)reap_child(pid);
}

}  // namespace corvanta
