/*
 * Opens a master and slave terminal pair with fixed line settings, starts a program on it and
 * changes its size later. The pair is opened first and then passed to the spawn, which uses only
 * the recorded slave path, not the descriptors. Failures come back as error text, except that
 * resizing returns an errno number.
 */
#include "terminals/pty/pseudo_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/child_process.h"
#include "common/system_error.h"

namespace corvanta {

std::uint16_t clamp_terminal_size(std::uint32_t value) {
  // The range is tested before the narrowing cast: 70000 gives 500, where the cast alone would
  // wrap it to 4464.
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
  // These two count only once a program turns ICANON off: a read then waits for one byte, with no
  // timer.
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  cfsetispeed(&modes, B38400);
  cfsetospeed(&modes, B38400);
  if (openpty(&master, &slave, nullptr, &modes, &size) != 0) return fail(last_os_error());
  // Both descriptors have an owner from here on, so the early returns below close them.
  PseudoTerminal pty{UniqueFd(master), UniqueFd(slave), {}};
  if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(last_os_error());
  }
  char name[128];
  // ptsname_r returns its error number, so the text comes from `err`, not errno.
  if (int err = ptsname_r(master, name, sizeof name); err != 0) return fail(os_error_text(err));
  pty.slave_path = name;
  return pty;
}

Result<pid_t> spawn_in_pseudo_terminal(const PseudoTerminal& terminal, const ChildProgram& child) {
  // Must precede `front()`, which is undefined on an empty vector.
  if (child.argv.empty()) return fail(os_error_text(ENOENT));
  ChildSpawn request;
  request.program = child.argv.front();
  request.argv = child.argv;
  request.env = child.env;
  request.cwd = child.cwd;
  request.terminal_path = terminal.slave_path;
  return spawn_child(request);
}

int resize_pseudo_terminal(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
  // group.
  return ioctl(master, TIOCSWINSZ, &size) == 0 ? 0 : errno;
}

}  // namespace corvanta
