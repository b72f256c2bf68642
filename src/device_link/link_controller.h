// The Device Link's shared state and the routine that starts and stops link
// runs. The link thread (one io_context thread, the link's executor) owns
// all of it: runs, sessions and status changes happen there, and so do the
// settings saves, one after another so that the newest lands last. The
// commands come from other threads (the UI's, the quit guard's); each posts
// its state work onto the link thread as one step and waits for the answer
// (called on the link thread itself, it runs at once), so bind, clear and
// enable never interleave.
// Their blocking work (session verification, the rename request, provider
// detection) stays on the calling thread; registration and terminal
// operations run on the worker pool. Shared with other threads: the event
// queues (their own lock; the terminal runtime's threads forward into them)
// and the remote-control flag that forwarded terminal events carry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "device_link/device_descriptor.h"
#include "device_link/event_queues.h"
#include "device_link/frames.h"
#include "device_link/link_host.h"
#include "device_link/link_settings.h"
#include "device_link/link_status.h"
#include "device_link/remote_dispatch.h"
#include "net/tls_test_trust.h"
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
  TlsTestTrust test;  // tests only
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
  const TlsTestTrust& test_trust() override;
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

  // On the link thread.
  Status save_settings();
  void publish_status(const std::function<void(DeviceLinkStatus&)>& change);
  bool push_live(const Json& frame);
  void restart_here(std::optional<BoundAccount> account);
  template <class F>
  auto on_link_thread(F work) -> std::invoke_result_t<F&>;

  const DeviceLinkOptions options_;
  const std::string installation_id_;
  const std::string question_policy_;  // read by the forwarder; fixed after start-up
  std::atomic<bool> remote_control_;   // the setting's copy for the forwarder's threads
  std::shared_ptr<EventQueues> queues_ = std::make_shared<EventQueues>();

  // Owned by the link thread.
  std::uint64_t generation_ = 0;
  std::optional<BoundAccount> account_;
  DeviceDescriptor descriptor_;
  DeviceCapabilities capabilities_;
  std::optional<std::string> device_id_;  // of the current run
  std::shared_ptr<ReplyCache> reply_cache_ = std::make_shared<ReplyCache>();
  std::shared_ptr<InvokesInFlight> invokes_in_flight_ = std::make_shared<InvokesInFlight>();
  DeviceLinkSettings settings_;
  std::shared_ptr<OutboundChannel> live_;
  DeviceLinkStatus status_;
  std::function<void(const Json&)> publisher_;

  std::unique_ptr<Impl> impl_;  // the link thread and worker pool; destroyed first
};

}  // namespace corvanta::device_link
