// What a link run needs from the link controller. Internal to the Device
// Link. Called only on the link thread, which owns everything these read
// and change; none waits on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_link/device_descriptor.h"
#include "device_link/event_queues.h"
#include "device_link/frames.h"
#include "device_link/invokes_in_flight.h"
#include "device_link/link_settings.h"
#include "device_link/link_status.h"
#include "device_link/registration_client.h"
#include "device_link/remote_dispatch.h"
#include "device_link/reply_cache.h"
#include "net/tls_test_trust.h"

namespace corvanta::device_link {

/// The account the link runs for.
struct BoundAccount {
  std::string origin;  // normal form, with its final "/"
  std::string access_token;
  std::string user_id;
  std::string scope_id;
  std::optional<std::string> channel;
};

/// The link's waits; tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds welcome_deadline{20000};
  std::chrono::milliseconds handshake_timeout{20000};
  std::chrono::milliseconds idle_timeout{90000};
  /// How long one second of the backend's heartbeat figures lasts.
  std::chrono::milliseconds heartbeat_second{1000};
  /// The back-off for an attempt number; the jittered exponential one by default.
  std::function<std::chrono::milliseconds(std::uint32_t attempt)> backoff;
};

class LinkHost {
 public:
  virtual ~LinkHost() = default;

  virtual std::uint64_t generation() const = 0;
  virtual std::optional<BoundAccount> account() = 0;
  virtual DeviceLinkSettings settings() = 0;
  virtual DeviceDescriptor descriptor() = 0;
  virtual DeviceCapabilities capabilities() = 0;
  virtual std::string installation_id() = 0;
  virtual const LinkTimings& timings() = 0;
  virtual const TlsTestTrust& test_trust() = 0;
  virtual RegistrationClientOptions registration_options() = 0;

  /// Stores a successful registration and remembers the device ID for the
  /// run of `generation`. A save failure is logged.
  virtual void registered(std::uint64_t generation, const std::string& key,
                          DeviceRegistration registration) = 0;

  /// Marks the registration of `key` revoked and saves (failure logged).
  virtual void mark_revoked(const std::string& key) = 0;

  /// Changes the status and publishes it, unless `generation` is stale.
  virtual void update_status(std::uint64_t generation,
                             const std::function<void(DeviceLinkStatus&)>& change) = 0;

  /// What an invoke arriving now is judged with.
  virtual InvokeContext invoke_context() = 0;
  virtual std::shared_ptr<ReplyCache> reply_cache() = 0;
  /// The invokes of the current run still being answered.
  virtual std::shared_ptr<InvokesInFlight> invokes_in_flight() = 0;
  virtual EventQueues& queues() = 0;

  /// The session of `generation` was welcomed: its channel becomes the live
  /// outbound channel. False when the generation is stale.
  virtual bool session_live(std::uint64_t generation,
                            const std::shared_ptr<OutboundChannel>& channel) = 0;
  /// The session's channel is no longer live.
  virtual void session_ended(const std::shared_ptr<OutboundChannel>& channel) = 0;

  /// Runs `work` on a blocking worker.
  virtual void run_blocking(std::function<void()> work) = 0;
};

}  // namespace corvanta::device_link
