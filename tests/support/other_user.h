// Another account on the machine, for what another local user could do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace corvanta::testing {

/// Another account on the machine: a forked child that has become the user
/// "nobody" (uid and gid 65534) and runs `body`, then stays alive, holding
/// whatever `body` opened, until the object is destroyed. Needs root.
class OtherUser {
 public:
  static bool available();
  explicit OtherUser(const std::function<int()>& body);
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  /// What `body` returned; -1 when it could not run or did not finish in time.
  int result(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int result_fd_ = -1;
  int release_fd_ = -1;
  std::optional<int> result_;
};

}  // namespace corvanta::testing
