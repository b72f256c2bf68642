// The Device Link's shared state and the routine that starts and stops link
// runs. Commands call it from any thread; the link runs on the controller's
// own thread (the "link thread"), blocking work (registration, terminal
// operations, provider detection) on its worker pool. Every member behind
// its own lock, held only for a copy or update; the generation counter is
// atomic. The operation lock orders bind, clear and enable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/backend_client.h"
#include "common/json.h"
#include "common/result.h"
#include "device_link/device_descriptor.h"
#include "device_link/event_queues.h"
#include "device_link/frames.h"
#include "device_link/link_host.h"
#include "device_link/link_settings.h"
#include "device_link/link_status.h"
#include "device_link/remote_dispatch.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta::device_link {

/// What start-up prepares: the installation ID, the settings and the
/// descriptor.
struct DeviceLinkSetup {
  std::string installation_id;
  DeviceLinkSettings settings;
  DeviceDescriptor descriptor;
};

/// Start-up's preparation of the Device Link. Fails only when the
/// installation ID cannot be read or created; unreadable settings are
/// logged and replaced by the defaults.
Result<DeviceLinkSetup> load_device_link(const std::string& data_dir,
                                         std::string_view app_identifier,
                                         std::string_view app_version);

struct DeviceLinkOptions {
  std::string data_dir;
  std::string app_version;
  bool terminals_enabled = false;
  LinkTimings timings;
  std::chrono::milliseconds registration_timeout{15000};
  BackendTestTrust test;  // tests only
  /// The terminal runtime's own channel change (gate, owned lookup, save).
  SetTerminalChannel set_terminal_channel;
  /// Provider detection; runs on a blocking worker.
  std::function<Result<std::vector<ProviderCapability>>()> detect_providers;
  /// Open questions of a terminal.
  std::function<std::uint64_t(const std::string& terminal_id)> open_questions;
};

class DeviceLinkController final : public LinkHost,
                                   public std::enable_shared_from_this<DeviceLinkController> {
 public:
  /// Starts the link thread; the link stays down until an account is bound.
  static Result<std::shared_ptr<DeviceLinkController>> create(DeviceLinkSetup setup,
                                                              DeviceLinkOptions options);
  ~DeviceLinkController() override;
  DeviceLinkController(const DeviceLinkController&) = delete;
  DeviceLinkController& operator=(const DeviceLinkController&) = delete;

  /// Receives every status change; set once the UI can be reached.
  void set_publisher(std::function<void(const Json& status)> publish);

  /// The status record.
  Json status();

  /// Turns remote control on or off. Fails with the settings save error.
  Result<Json> set_enabled(bool enabled);

  /// Verifies the session (10 s), binds the account and starts the link.
  /// Failures: the origin check's, "access token is required"/"is
  /// invalid", the session verification's, "could not encode terminal
  /// principal: ...".
  Result<Json> bind_principal(std::string_view api_base_url, std::string_view access_token,
                              const std::optional<std::string>& channel);

  /// Forgets the bound account and stops the link.
  Json clear_principal();

  /// Renames this device on the backend. Failures: "device name is
  /// required"/"is invalid", "sign in before renaming this device", "this
  /// device is not registered with that backend yet", the registration
  /// error table, the settings save error.
  Result<Json> rename_device(std::string_view name);

  /// Detects providers again and announces changed capabilities. Fails with
  /// "provider detection failed: ..." only when the worker itself fails.
  Result<Json> refresh_capabilities();

  /// Starts a new generation: replaces the account, ends any live session
  /// and run, and starts a run when remote control is on and an account is
  /// given. Also the stop routine of bind/clear and the final exit.
  void restart_link(std::optional<BoundAccount> account);

  /// The terminal observer that forwards terminal events.
  std::shared_ptr<TerminalObserver> observer();

  /// The event queues (tests look at them).
  EventQueues& event_queues() { return *queues_; }

 private:
  struct Impl;
  DeviceLinkController(DeviceLinkSetup setup, DeviceLinkOptions options);

  // LinkHost.
  std::uint64_t generation() const override;
  std::optional<BoundAccount> account() override;
  DeviceLinkSettings settings() override;
  DeviceDescriptor descriptor() override;
  DeviceCapabilities capabilities() override;
  std::string installation_id() override;
  const LinkTimings& timings() override;
  const BackendTestTrust& test_trust() override;
  RegistrationClientOptions registration_options() override;
  void registered(std::uint64_t generation, const std::string& key,
                  DeviceRegistration registration) override;
  void mark_revoked(const std::string& key) override;
  void update_status(std::uint64_t generation,
                     const std::function<void(DeviceLinkStatus&)>& change) override;
  InvokeContext invoke_context() override;
  std::shared_ptr<ReplyCache> reply_cache() override;
  std::shared_ptr<InvokesInFlight> invokes_in_flight() override;
  EventQueues& queues() override { return *queues_; }
  bool session_live(std::uint64_t generation,
                    const std::shared_ptr<OutboundChannel>& channel) override;
  void session_ended(const std::shared_ptr<OutboundChannel>& channel) override;
  void run_blocking(std::function<void()> work) override;

  Status save_settings();
  void publish_status(const std::function<void(DeviceLinkStatus&)>& change);
  bool push_live(const Json& frame);

  const DeviceLinkOptions options_;
  const std::string installation_id_;
  std::atomic<std::uint64_t> generation_{0};
  std::shared_ptr<EventQueues> queues_ = std::make_shared<EventQueues>();

  std::mutex operation_lock_;  // bind, clear and enable, for their whole duration

  std::mutex state_lock_;
  std::optional<BoundAccount> account_;
  DeviceDescriptor descriptor_;
  DeviceCapabilities capabilities_;
  std::optional<std::string> device_id_;  // of the current run
  std::shared_ptr<ReplyCache> reply_cache_ = std::make_shared<ReplyCache>();
  std::shared_ptr<InvokesInFlight> invokes_in_flight_ = std::make_shared<InvokesInFlight>();

  std::mutex settings_lock_;
  DeviceLinkSettings settings_;
  std::mutex save_lock_;  // orders saves so the newest settings land last

  std::mutex live_lock_;  // taken before the queues' lock
  std::shared_ptr<OutboundChannel> live_;

  std::mutex publish_lock_;  // orders status copies with their emission
  std::mutex status_lock_;
  DeviceLinkStatus status_;
  std::function<void(const Json&)> publisher_;  // under publish_lock_

  std::unique_ptr<Impl> impl_;  // the link thread and worker pool; destroyed first
};

}  // namespace corvanta::device_link
