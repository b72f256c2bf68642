/*
 * Lets a supervisor adopt its orphaned descendants and later end them. become_subreaper has to run
 * before the children start, since an orphan that already went to another reaper does not come
 * back. end_own_processes then builds a member set around this process and leaves the signalling
 * to end_members.
 */
#include "terminals/containment/own_processes.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "common/system_error.h"
#include "terminals/containment/terminal_members.h"

namespace corvanta {

Status become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return fail("could not adopt the terminal's orphans: " + last_os_error());
  }
  return {};
}

Status end_own_processes(const std::vector<pid_t>& spared, bool outside_session,
                         std::chrono::milliseconds term_grace,
                         std::chrono::milliseconds kill_grace) {
  const pid_t self = ::getpid();
  TerminalMembers members;
  // This process is who it says it is: no proof needed.
  if (!members.add_anchor(self, open_process_fd(self))) {
    return fail("could not confirm the watched process group stopped");
  }
  // The anchor is a member like the others, so without this the process would signal itself.
  // Spared, it still serves as the proof for its children.
  members.spare(self);
  for (pid_t pid : spared) members.spare(pid);
  if (outside_session) members.spare_session(::getsid(0));
  return end_members({&members}, term_grace, kill_grace);
}

}  // namespace corvanta
