/*
 * Forks a child that gives up root, runs a callback and sends its result back as one byte through
 * a pipe. A second pipe keeps the child alive: it blocks on a read until the destructor closes the
 * parent's end, then exits and is reaped.
 */
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace corvanta::testing {

bool OtherUser::available() { return ::geteuid() == 0; }

OtherUser::OtherUser(const std::function<int()>& body) {
  int result[2];
  int release[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(result[0]);
    ::close(result[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(result[0]);
    ::close(release[1]);
    unsigned char status = 255;
    // The groups go first, since after setuid the process may no longer change them.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      status = static_cast<unsigned char>(body());
    }
    (void)!::write(result[1], &status, 1);
    char byte = 0;
    (void)!::read(release[0], &byte, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(result[1]);
  ::close(release[0]);
  result_fd_ = result[0];
  release_fd_ = release[1];
}

OtherUser::~OtherUser() {
  if (release_fd_ >= 0) ::close(release_fd_);
  if (result_fd_ >= 0) ::close(result_fd_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int OtherUser::result(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  if (result_fd_ < 0) return -1;
  pollfd waiting{result_fd_, POLLIN, 0};
  unsigned char status = 0;
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1 ||
      ::read(result_fd_, &status, 1) != 1) {
    return -1;
  }
  // 255 marks a failed switch of user, so a body returning 255 or -1 also gives -1.
  result_ = status == 255 ? -1 : status;
  return *result_;
}

}  // namespace corvanta::testing
