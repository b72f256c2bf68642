/*
 * Starts a child process through posix_spawnp with a controlled signal state, process group and
 * set of descriptors. The settings are first gathered in an attribute object and a list of file
 * actions, whose lifetime one guard object covers, and the spawn call then applies them in the
 * child. Each failure comes back as operating-system error text.
 */
#include "terminals/watchdog/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "common/system_error.h"

extern char** environ;

namespace corvanta {
namespace {

// Owns the posix_spawn attribute and file-action objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    // Each result is remembered so that the destructor destroys only what was really initialised.
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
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

int configure(SpawnSetup& setup, const ChildSpawn& request) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // An attribute value is ignored unless its flag is set, so each setter below needs its flag
  // here.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int err = posix_spawnattr_setsigmask(&setup.attr_, &none)) return err;
  if (int err = posix_spawnattr_setsigdefault(&setup.attr_, &all)) return err;
  if (request.new_process_group) {
    // Group 0 makes the child the leader of a new group whose ID equals its own process ID.
    if (int err = posix_spawnattr_setpgroup(&setup.attr_, 0)) return err;
  }
  if (int err = posix_spawnattr_setflags(&setup.attr_, flags)) return err;
  if (request.null_stdio) {
    // Opened for reading and writing because the next two actions duplicate this one descriptor as
    // standard output and standard error.
    if (int err = posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDWR, 0)) {
      return err;
    }
    if (int err = posix_spawn_file_actions_adddup2(&setup.actions_, 0, 1)) return err;
    if (int err = posix_spawn_file_actions_adddup2(&setup.actions_, 0, 2)) return err;
  }
  // File actions run in the order they were added, so this closes everything from 3 up after the
  // standard streams are in place.
  return posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
}

}  // namespace

Result<pid_t> spawn_child(const ChildSpawn& request) {
  SpawnSetup setup;
  if (!setup.ok()) return fail(os_error_text(ENOMEM));
  if (int err = configure(setup, request); err != 0) return fail(os_error_text(err));
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  // These pointers borrow the request's strings, which must outlive the spawn call.
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks a bare name up on PATH; a name with a slash is used as is.
  int err = posix_spawnp(&pid, request.program.c_str(), &setup.actions_, &setup.attr_, argv.data(),
                         environ);
  if (err != 0) return fail(os_error_text(err));
  return pid;
}

}  // namespace corvanta
