// One windowed application per data directory: a second start hands its
// arguments (a deep link, for example) to the running one and ends.
//
// The running instance holds a lock on "instance.lock" in its data
// directory and listens on the Unix socket "instance.sock" beside it. The
// data directory is this user's own and closed to others, so no other user
// can claim the socket first (as anyone could claim a name in the abstract
// namespace) and instances with different data directories never meet. A
// socket file left by a crash is replaced by the next instance, since the
// lock went with the crashed process. Only processes of the same user are
// heard, and only a listener of the same user is handed anything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace corvanta::shell {

/// The arguments went to the running instance; this process should end.
struct HandedOver {};

class SingleInstance {
 public:
  using Acquired = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  /// Becomes the running instance for `data_dir` (which must exist and be
  /// this user's own), or hands `args` to the
  /// one that already is and returns HandedOver once it has confirmed
  /// receipt. Failures: "could not hand over to the running instance:
  /// {reason}" (among them a listener of another user, or one that does not
  /// answer in time), "could not listen for other instances: {error}".
  static Result<Acquired> acquire(const std::string& data_dir,
                                  const std::vector<std::string>& args);

  /// "{data_dir}/instance.sock".
  static std::string socket_path(const std::string& data_dir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  /// Receives each later start's argument list, in order of arrival; lists
  /// that came before the handler was set are delivered then. Called on the
  /// instance's own listening thread.
  void on_arguments(std::function<void(std::vector<std::string>)> handler);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::shell
