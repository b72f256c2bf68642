/* A stand-in agent for the benchmarks: cheap, so that what is measured is
 * the terminal path around it, and identical for product and baseline runs.
 *
 * It puts its terminal in raw mode (as a full-screen agent does), prints
 * "ready\n" and then, by BENCH_AGENT_MODE:
 *   echo   writes back every byte it reads, until end of input;
 *   flood  waits for one byte of input, writes BENCH_FLOOD_BYTES bytes of
 *          text lines as fast as it can, then the line "FLOOD-END" (which
 *          a reader of a rendered screen, as through tmux, can look for),
 *          then waits for end of input.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static int write_all(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

static ssize_t read_some(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

static int echo(void) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read_some(buffer, sizeof buffer);
    if (n <= 0) return 0;
    if (write_all(buffer, (size_t)n) != 0) return 1;
  }
}

static int flood(unsigned long long total) {
  static char block[65536];
  /* Lines of 79 letters and a newline: text a terminal would really show. */
  for (size_t i = 0; i < sizeof block; ++i) block[i] = (i % 80 == 79) ? '\n' : (char)('a' + i % 26);
  char go;
  if (read_some(&go, 1) <= 0) return 1;
  while (total > 0) {
    size_t size = total < sizeof block ? (size_t)total : sizeof block;
    if (write_all(block, size) != 0) return 1;
    total -= size;
  }
  if (write_all("\nFLOOD-END\n", 11) != 0) return 1;
  char rest[256];
  while (read_some(rest, sizeof rest) > 0) {
  }
  return 0;
}

int main(void) {
  struct termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  if (write_all("ready\n", 6) != 0) return 1;
  const char* chosen = getenv("BENCH_AGENT_MODE");
  if (chosen != NULL && strcmp(chosen, "flood") == 0) {
    const char* bytes = getenv("BENCH_FLOOD_BYTES");
    return flood(bytes != NULL ? strtoull(bytes, NULL, 10) : 1048576ULL);
  }
  return echo();
}
