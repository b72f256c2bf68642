/*
 * Opens a pseudo-terminal with login-style settings, starts a program on its slave side and
 * resizes it later. The child makes the slave its controlling terminal and standard streams, drops
 * other descriptors and calls exec. A close-on-exec pipe tells the parent how that went: end of
 * file means the program runs, an errno means a step failed.
 */
#include "terminals/runtime/pseudo_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/descriptor_limit.h"
#include "common/system_error.h"

namespace corvanta {
namespace {

// Falls back to closing one number at a time where close_range is missing or fails; closing a
// number that is not open does no harm.
void close_descriptors_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max > 0 ? max : 1024); ++fd) close(fd);
}

// Only async-signal-safe calls between fork and exec: the parent may have
// other threads holding locks.
[[noreturn]] void run_child(int slave, int error_pipe, char* const* argv, char* const* envp,
                            const char* cwd) {
  // Ignored signals and the signal mask survive exec, so both are reset here or the program would
  // inherit them.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = 0;
  // The order matters: only a session leader without a controlling terminal can acquire one.
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) err = errno;
  if (err == 0 && (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0)) err = errno;
  if (err == 0 && cwd[0] != '\0' && chdir(cwd) != 0) err = errno;
  if (err == 0) {
    // Keep the error pipe (close-on-exec) until exec reports success.
    if (error_pipe > 3) {
      // Moving the pipe down to 3 lets the sweep below close everything above it. dup2 clears
      // close-on-exec on the copy, so the flag is set again; otherwise the parent's read would not
      // end when exec succeeds.
      dup2(error_pipe, 3);
      error_pipe = 3;
      fcntl(error_pipe, F_SETFD, FD_CLOEXEC);
    }
    close_descriptors_from(error_pipe + 1);
    if (slave > 2 && slave != error_pipe) close(slave);
    restore_descriptor_limit_in_child();
    execve(argv[0], argv, envp);
    err = errno;
  }
  // Reached only when a step failed. `_exit` skips the exit handlers and buffered output copied
  // from the parent.
  ssize_t ignored = write(error_pipe, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

// Takes 32 bits so that a large request is clamped before narrowing: 65537 gives 500 instead of
// wrapping to 1, and 0 gives 2.
std::uint16_t clamp_terminal_size(std::uint32_t value) {
  if (value < 2) return 2;
  if (value > 500) return 500;
  return static_cast<std::uint16_t>(value);
}

Result<PseudoTerminal> open_pseudo_terminal(std::uint16_t rows, std::uint16_t cols) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  termios modes{};
  cfmakeraw(&modes);
  // Cooked mode with UTF-8 input, as a login terminal starts out.
  modes.c_iflag = ICRNL | IXON | IUTF8;
  modes.c_oflag = OPOST | ONLCR;
  modes.c_cflag = CREAD | CS8 | HUPCL;
  modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  // The control characters a login terminal has (cfmakeraw leaves them 0,
  // which disables them): without VINTR, Ctrl-C would never interrupt.
  modes.c_cc[VINTR] = 0x03;
  modes.c_cc[VQUIT] = 0x1c;
  modes.c_cc[VERASE] = 0x7f;
  modes.c_cc[VKILL] = 0x15;
  modes.c_cc[VEOF] = 0x04;
  modes.c_cc[VSTART] = 0x11;
  modes.c_cc[VSTOP] = 0x13;
  modes.c_cc[VSUSP] = 0x1a;
  modes.c_cc[VREPRINT] = 0x12;
  modes.c_cc[VWERASE] = 0x17;
  modes.c_cc[VLNEXT] = 0x16;
  modes.c_cc[VDISCARD] = 0x0f;
  // These two count once a program turns ICANON off: a read then waits for at least one byte,
  // without a timeout.
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  cfsetispeed(&modes, B38400);
  cfsetospeed(&modes, B38400);
  if (openpty(&master, &slave, nullptr, &modes, &size) != 0) return fail(last_os_error());
  // Owns both descriptors from here on, so a failure below closes them.
  PseudoTerminal pty{UniqueFd(master), UniqueFd(slave)};
  if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(last_os_error());
  }
  return pty;
}

Result<pid_t> spawn_in_pseudo_terminal(int slave, const ChildProgram& child) {
  if (child.argv.empty()) return fail(os_error_text(ENOENT));
  std::vector<char*> argv;
  for (const auto& a : child.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : child.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_os_error());
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  // Block every signal around fork so no handler runs in the child before
  // it resets them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) run_child(slave, write_end.get(), argv.data(), envp.data(), child.cwd.c_str());
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error));

  // The parent's own copy must go first, or the read below would never see end of file.
  write_end.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = read(read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    // Reaps the failed child so that it does not remain a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_error));
  }
  return pid;
}

int resize_pseudo_terminal(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  return ioctl(master, TIOCSWINSZ, &size) == 0 ? 0 : errno;
}

}  // namespace corvanta
