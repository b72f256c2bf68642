// Shared by the fuzz targets: a scratch directory for targets that read
// files, and a check that stops the run with a message when a property of
// the code under test does not hold.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvanta::fuzz {

/// A private directory made once per process, on a RAM disk when there is
/// one (targets flush what they write, and a disk would make that slow).
/// Left behind on exit: libFuzzer ends the process without unwinding.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = base != nullptr && *base != '\0'       ? std::string(base)
                          : ::access("/dev/shm", W_OK | X_OK) == 0 ? std::string("/dev/shm")
                                                                   : std::string("/tmp");
    pattern += "/corvanta-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  return dir;
}

/// Aborts (so libFuzzer saves the input) when `condition` is false.
inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace corvanta::fuzz
