// A Device Link controller on a temporary data directory with short
// deadlines, recording every status it publishes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_link/link_controller.h"
#include "link_backend.h"
#include "test_support.h"

namespace corvanta::testing {

struct LinkUnderTest {
  /// A controller on `data_dir` (a fresh directory when empty) for `backend`.
  /// `detect_providers` stands in for provider detection (none when empty).
  explicit LinkUnderTest(const LinkBackend& backend, std::string data_dir = "",
                         device_link::LinkTimings timings = short_timings(),
                         std::function<Result<std::vector<device_link::ProviderCapability>>()>
                             detect_providers = {});
  ~LinkUnderTest();

  static device_link::LinkTimings short_timings();

  /// Remote control on and the account bound; fails the test on an error.
  void enable_and_bind(const TestUser& user);

  Json status() { return controller->status(); }
  std::string state() { return status()["state"].get<std::string>(); }
  /// Waits for the state; false at the deadline.
  bool wait_state(const std::string& state, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Every state published so far, in order, without repeats in a row.
  std::vector<std::string> states();
  /// Every status published so far.
  std::vector<Json> published();
  /// The device ID of the current run.
  std::string device_id() { return status()["deviceId"].get<std::string>(); }

  device_link::DeviceLinkSettings settings_on_disk();

  /// A terminal record of `user`'s scope on this backend.
  TerminalRecord record(const TestUser& user, const std::string& id);

  const LinkBackend& backend;
  std::unique_ptr<TempDir> own_dir;
  std::string data_dir;
  std::atomic<int> channel_changes{0};
  /// Runs on the worker at the start of every channel change; set it before
  /// the link is bound.
  std::function<void(const std::string& terminal_id)> before_channel_change;
  std::shared_ptr<device_link::DeviceLinkController> controller;

 private:
  std::mutex lock_;
  std::vector<Json> published_;
};

}  // namespace corvanta::testing
