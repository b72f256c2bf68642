// One windowed application per data directory: a second start hands its
// arguments (a deep link, for example) to the running one and ends.
//
// The running instance listens on an abstract Unix socket named after a hash
// of its data directory, so instances with different data directories never
// meet, and the name disappears with the process (no stale socket files).
// Only processes of the same user are heard, and only a listener of the same
// user is handed anything.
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

  /// Becomes the running instance for `data_dir`, or hands `args` to the
  /// one that already is and returns HandedOver once it has confirmed
  /// receipt. Failures: "could not hand over to the running instance:
  /// {reason}" (among them a listener of another user, or one that does not
  /// answer in time), "could not listen for other instances: {error}".
  static Result<Acquired> acquire(const std::string& data_dir,
                                  const std::vector<std::string>& args);

  /// The abstract socket's name (without its leading NUL) for `data_dir`.
  static std::string socket_name(const std::string& data_dir);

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
