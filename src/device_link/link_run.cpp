/*
 * Keeps the link up for one generation: it registers the device when it has no ID yet, runs one
 * session at a time and turns each result into either a retry or a final state. run() is the
 * single loop, and back_off() is its pause between tries. stop() does not end the loop itself; it
 * sets a flag and wakes what the loop is waiting on. The loop therefore checks current() after its
 * waits, before it reports status or starts anything new.
 */
#include "device_link/link_run.h"

#include <boost/asio/redirect_error.hpp>
#include <limits>

#include "common/clock.h"
#include "device_link/link_backoff.h"
#include "device_link/link_close.h"
#include "device_link/link_session.h"

namespace corvanta::device_link {
namespace {

namespace asio = boost::asio;

}  // namespace

// Only references to the host and the TLS context are kept, so both must outlive the run.
LinkRun::LinkRun(LinkHost& host, asio::any_io_executor executor, asio::ssl::context& tls,
                 std::uint64_t generation)
    : host_(host), executor_(executor), tls_(tls), generation_(generation), sleep_(executor) {}

bool LinkRun::current() const { return !stopped_ && host_.generation() == generation_; }

// The flag is set before the wake-ups, so a back-off that resumes finds current() false and the
// loop returns instead of trying again.
void LinkRun::stop() {
  stopped_ = true;
  sleep_.cancel();
  if (session_) session_->stop();
}

// Used for the states that end the run. Clearing both times keeps the status from still showing a
// connection or promising a retry.
void LinkRun::enter(LinkState state, std::string_view message) {
  host_.update_status(generation_, [&](DeviceLinkStatus& s) {
    s.state = state;
    s.last_error = std::string(message);
    s.connected_at.reset();
    s.next_attempt_at.reset();
  });
}

// An expired sleep and a cancelled one look the same here, since the error code is dropped; only
// current() tells the caller whether to go on.
asio::awaitable<bool> LinkRun::back_off(const std::string& message) {
  const LinkTimings& timings = host_.timings();
  const auto delay = timings.backoff ? timings.backoff(attempt_) : backoff_delay(attempt_);
  // The published time is wall-clock: with a delay of 5000 ms it is now plus 5000, while the sleep
  // itself uses the steady timer.
  const std::uint64_t next = now_millis() + static_cast<std::uint64_t>(delay.count());
  const std::uint32_t attempt = attempt_;
  host_.update_status(generation_, [&](DeviceLinkStatus& s) {
    s.state = LinkState::offline;
    s.last_error = message;
    s.attempt = attempt;
    s.next_attempt_at = next;
    s.connected_at.reset();
  });
  boost::system::error_code ignored;
  sleep_.expires_after(delay);
  co_await sleep_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return current();
}

asio::awaitable<void> LinkRun::run() {
  // Holds the run alive across its suspensions, even if its owner lets go of it.
  auto self = shared_from_this();
  attempt_ = 0;
  // Stops at the maximum instead of wrapping to 0, which would start the back-off over.
  auto failed_attempt = [this] {
    if (attempt_ < std::numeric_limits<std::uint32_t>::max()) ++attempt_;
  };
  for (;;) {
    if (!current()) co_return;
    // Account and settings are read afresh each round, so a retry works with what holds now.
    auto account = host_.account();
    if (!account) co_return;
    const std::string key = registration_key(account->origin, account->user_id);
    const DeviceLinkSettings settings = host_.settings();
    if (auto found = settings.registrations.find(key);
        found != settings.registrations.end() && found->second.revoked) {
      enter(LinkState::revoked, kRevokedMessage);
      co_return;
    }

    // Register when this run has no device ID yet.
    if (!device_id_) {
      host_.update_status(generation_,
                          [](DeviceLinkStatus& s) { s.state = LinkState::registering; });
      // The job runs on a worker, while the host may be used only on the link thread, so it gets
      // its own copies.
      const DeviceDescriptor descriptor = host_.descriptor();
      const std::string installation_id = host_.installation_id();
      const RegistrationClientOptions options = host_.registration_options();
      using Outcome = std::variant<std::string, RegistrationError>;
      // Named, not a temporary in the co_await: GCC 12 may destroy those twice.
      std::function<Outcome()> job = [account = *account, installation_id, descriptor,
                                      options]() -> Outcome {
        return register_device(account.origin, account.access_token, installation_id,
                               descriptor, options);
      };
      Outcome outcome = co_await on_blocking_worker<Outcome>(host_, std::move(job));
      // A registration that finishes after a stop is dropped here, before its ID is kept or
      // stored.
      if (!current()) co_return;
      if (auto* error = std::get_if<RegistrationError>(&outcome)) {
        if (error->kind == RegistrationErrorKind::not_offered) {
          enter(LinkState::unsupported, error->message);
          co_return;
        }
        if (error->kind == RegistrationErrorKind::unauthorized) {
          enter(LinkState::unauthorized, error->message);
          co_return;
        }
        // Counted before the sleep, so the first failure waits with attempt 1.
        failed_attempt();
        if (!co_await back_off(error->message)) co_return;
        continue;
      }
      device_id_ = std::get<std::string>(outcome);
      host_.registered(generation_, key, DeviceRegistration{*device_id_, descriptor.name, false});
    }

    // Connect and run one session.
    host_.update_status(generation_, [&](DeviceLinkStatus& s) {
      s.state = LinkState::connecting;
      s.device_id = device_id_;
      s.api_base_url = account->origin;
    });
    session_ = std::make_shared<LinkSession>(host_, executor_, tls_, generation_, *account,
                                             *device_id_);
    // stop() reaches a session only through session_, so a stop from before it was stored is
    // passed on here.
    if (stopped_) session_->stop();
    SessionOutcome outcome = co_await session_->run();
    session_.reset();
    if (!current() || outcome.end == SessionEnd::stopped) co_return;

    switch (outcome.end) {
      case SessionEnd::unauthorized:
        enter(LinkState::unauthorized, outcome.message);
        co_return;
      case SessionEnd::revoked:
        enter(LinkState::revoked, outcome.message);
        co_return;
      case SessionEnd::failed:
        failed_attempt();
        if (!co_await back_off(outcome.message)) co_return;
        continue;
      case SessionEnd::closed:
      case SessionEnd::stopped:
        break;
    }
    const std::string message(close_message(outcome.close_code));
    // A close without a code counts as normal, which is still retried as a failed attempt.
    switch (outcome.close_code.value_or(CloseCode::normal)) {
      case CloseCode::superseded:
        enter(LinkState::superseded, message);
        co_return;
      case CloseCode::revoked:
        // Saved with the registration, so a later run for the same account ends at the check above
        // without contacting the backend.
        host_.mark_revoked(key);
        enter(LinkState::revoked, message);
        co_return;
      case CloseCode::backend_restarted:
        attempt_ = 0;  // try again at once
        break;
      case CloseCode::normal:
      case CloseCode::heartbeat_missed:
      case CloseCode::protocol_error:
        failed_attempt();
        break;
    }
    if (!co_await back_off(message)) co_return;
  }
}

}  // namespace corvanta::device_link
