// The invokes of one link run whose answer is still being worked out, so
// that a repeated delivery (the same id, on this session or the next one)
// waits for that answer instead of running the request a second time.
// Owned by the link's executor, which alone calls it: no lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace corvanta::device_link {

class InvokesInFlight {
 public:
  using Reply = std::function<void(const Json& result)>;

  /// True when no invoke `id` is running: the caller runs it and calls
  /// finish. Otherwise `reply` gets that invoke's result once it finishes.
  bool start(const std::string& id, Reply reply);

  /// The invoke `id` was answered with `result`: hands it to every repeat
  /// that waited for it.
  void finish(const std::string& id, const Json& result);

 private:
  std::map<std::string, std::vector<Reply>> running_;  // id -> waiting repeats
};

}  // namespace corvanta::device_link
