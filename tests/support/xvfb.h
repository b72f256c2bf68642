// A virtual X server on a display number of its own choosing, for tests of
// the real window.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace corvanta::testing {

class Xvfb {
 public:
  /// The Xvfb program, when installed.
  static std::optional<std::string> find();

  /// Starts `program` and waits up to 15 s for its display number.
  explicit Xvfb(const std::string& program);
  ~Xvfb();  // SIGTERM and reap
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  /// ":N", empty when the server did not come up.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace corvanta::testing
