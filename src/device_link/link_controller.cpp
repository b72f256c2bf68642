/*
 * Keeps the link's account, settings, status and current LinkRun on one thread, the link thread.
 * Public methods enter it through on_link_thread and wait; slow work such as the session check,
 * the rename request and provider detection runs on the caller's thread outside it. Every change
 * of account or of the enabled switch ends in restart_here, which raises generation_, stops the
 * old run and may start a new one. Runs call back through the LinkHost methods, passing their
 * generation so that late reports of a replaced run are dropped.
 */
#include "device_link/link_controller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "account/backend_origin.h"
#include "account/session_verifier.h"
#include "common/diagnostics.h"
#include "common/text.h"
#include "device_link/event_forwarder.h"
#include "device_link/link_run.h"
#include "device_link/link_socket.h"
#include "device_link/registration_client.h"
#include "net/tls_client_context.h"

namespace corvanta::device_link {

namespace asio = boost::asio;

// Members are destroyed in reverse order, so `tls` comes first: the run and any coroutine still
// suspended in `io` refer to it and must be gone before it is.
struct DeviceLinkController::Impl {
  std::unique_ptr<asio::ssl::context> tls;
  asio::thread_pool pool{2};
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued; without it the link thread could end
  // before the first task arrives.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::shared_ptr<LinkRun> run;  // the current run; on the link thread

  ~Impl() {
    work.reset();
    // stop() makes run() return without working off its queue. The link thread is joined next,
    // then the pool, while `io` still exists for blocking work that posts back to it.
    io.stop();
    if (thread.joinable()) thread.join();
    pool.join();
  }
};

Result<DeviceLinkSetup> load_device_link(const std::string& data_dir,
                                         std::string_view app_identifier,
                                         std::string_view app_version) {
  // Only the installation ID can make loading fail; the settings loader returns no error.
  auto installation_id = load_installation_id(data_dir);
  if (!installation_id) return std::move(installation_id).take_error();
  return DeviceLinkSetup{std::move(installation_id).value(), load_device_link_settings(data_dir),
                         build_descriptor(app_identifier, app_version)};
}

// Members are initialized in declaration order, not in the order of this list: settings_ must be
// declared after question_policy_ and remote_control_, which read setup.settings before it is
// moved away.
DeviceLinkController::DeviceLinkController(DeviceLinkSetup setup, DeviceLinkOptions options)
    : options_(std::move(options)),
      installation_id_(std::move(setup.installation_id)),
      question_policy_(setup.settings.question_policy),
      remote_control_(setup.settings.remote_control),
      descriptor_(std::move(setup.descriptor)),
      settings_(std::move(setup.settings)) {
  capabilities_.terminals = options_.terminals_enabled;
  status_.enabled = settings_.remote_control;
  // No account is bound yet, so even an enabled link starts signed out and connects only after
  // bind_principal.
  status_.state = settings_.remote_control ? LinkState::signed_out : LinkState::disabled;
  status_.installation_id = installation_id_;
  status_.device_name = descriptor_.name;
  status_.platform = descriptor_.platform;
  status_.app_line = descriptor_.app_line;
  status_.app_version = descriptor_.app_version;
  status_.terminals = options_.terminals_enabled;
}

Result<std::shared_ptr<DeviceLinkController>> DeviceLinkController::create(
    DeviceLinkSetup setup, DeviceLinkOptions options) {
  // Made before `options` is moved and before the thread starts, so a TLS failure leaves nothing
  // to undo.
  auto tls = make_tls_client_context(options.test);
  if (!tls) return std::move(tls).take_error();
  std::shared_ptr<DeviceLinkController> controller(
      new DeviceLinkController(std::move(setup), std::move(options)));
  controller->impl_ = std::make_unique<Impl>();
  controller->impl_->tls = std::move(tls).value();
  Impl* impl = controller->impl_.get();
  // The raw pointer stays valid because ~Impl joins this thread before any member is destroyed.
  impl->thread = std::thread([impl] { impl->io.run(); });
  return controller;
}

// Ends the threads while the other members still exist; the run holds a reference to this
// controller and may use them until then.
DeviceLinkController::~DeviceLinkController() { impl_.reset(); }

// Runs `work` on the link thread and hands back its result. The caller
// waits, so `work` may use the caller's locals; on the link thread itself
// it runs at once instead of waiting for a step that would never come.
template <class F>
auto DeviceLinkController::on_link_thread(F work) -> std::invoke_result_t<F&> {
  if (impl_->io.get_executor().running_in_this_thread()) return work();
  // An exception thrown by `work` is carried by the future to the waiting caller and does not end
  // the link thread.
  std::packaged_task<std::invoke_result_t<F&>()> task(std::move(work));
  auto result = task.get_future();
  asio::post(impl_->io, std::move(task));
  return result.get();
}

void DeviceLinkController::set_publisher(std::function<void(const Json&)> publish) {
  on_link_thread([&] { publisher_ = std::move(publish); });
}

Json DeviceLinkController::status() {
  return on_link_thread([this] { return status_json(status_); });
}

// Call on the link thread only: status_ and publisher_ have no lock. The publisher gets the whole
// record, taken after the change.
void DeviceLinkController::publish_status(const std::function<void(DeviceLinkStatus&)>& change) {
  change(status_);
  if (publisher_) publisher_(status_json(status_));
}

void DeviceLinkController::update_status(std::uint64_t generation,
                                         const std::function<void(DeviceLinkStatus&)>& change) {
  // A superseded run no longer speaks for the link.
  if (generation != generation_) return;
  publish_status(change);
}

Status DeviceLinkController::save_settings() {
  return save_device_link_settings(options_.data_dir, settings_);
}

// False when no session is live or the channel refuses the frame; the frame is not kept for later.
bool DeviceLinkController::push_live(const Json& frame) {
  return live_ && live_->push(json_compact(frame));
}

void DeviceLinkController::restart_link(std::optional<BoundAccount> account) {
  on_link_thread([&] { restart_here(std::move(account)); });
}

void DeviceLinkController::restart_here(std::optional<BoundAccount> account) {
  // Raised first, so whatever the old run reports from here on, even while it is being stopped,
  // counts as stale.
  const std::uint64_t generation = ++generation_;
  // Kept even when remote control is off: an account bound while disabled is the one a later
  // set_enabled(true) connects with.
  account_ = account;
  device_id_.reset();
  // New objects, so that answers given under one account never serve the next. An old run that
  // still holds the former ones can finish with them undisturbed.
  reply_cache_ = std::make_shared<ReplyCache>();
  invokes_in_flight_ = std::make_shared<InvokesInFlight>();
  if (std::shared_ptr<LinkRun> old_run = std::move(impl_->run)) old_run->stop();
  // The queues let go of the channel before it closes, so no event is handed to a closed one.
  queues_->detach();
  if (live_) live_->close();
  live_.reset();
  if (!settings_.remote_control) {
    update_status(generation, [](DeviceLinkStatus& s) {
      s.state = LinkState::disabled;
      s.connected_at.reset();
      s.last_heartbeat_at.reset();
      s.next_attempt_at.reset();
      s.attempt = 0;
    });
    return;
  }
  if (!account) {
    update_status(generation, [](DeviceLinkStatus& s) {
      s.state = LinkState::signed_out;
      s.api_base_url.reset();
      s.user_id.reset();
      s.device_id.reset();
      s.connected_at.reset();
      s.next_attempt_at.reset();
      s.attempt = 0;
    });
    return;
  }
  update_status(generation, [&](DeviceLinkStatus& s) {
    s.api_base_url = account->origin;
    s.user_id = account->user_id;
    s.device_id.reset();
    s.connected_at.reset();
    s.next_attempt_at.reset();
    s.attempt = 0;
  });
  auto run = std::make_shared<LinkRun>(*this, impl_->io.get_executor(), *impl_->tls, generation);
  impl_->run = run;
  // The lambda holds `run`, which keeps the object alive until its coroutine ends, even after
  // impl_->run has moved on to another run.
  asio::co_spawn(impl_->io, [run]() { return run->run(); }, asio::detached);
}

Result<Json> DeviceLinkController::set_enabled(bool enabled) {
  return on_link_thread([&]() -> Result<Json> {
    const std::optional<BoundAccount> bound = account_;
    settings_.remote_control = enabled;
    // This copy is what the terminal threads read in observer(); it has to change together with
    // settings_.
    remote_control_ = enabled;
    // Switching on again lifts the mark that mark_revoked left on the bound account.
    if (enabled && bound) {
      auto found = settings_.registrations.find(registration_key(bound->origin, bound->user_id));
      if (found != settings_.registrations.end()) found->second.revoked = false;
    }
    if (auto saved = save_settings(); !saved) return std::move(saved).take_error();
    // Must come before restart_here, which closes the channel. settings_ is already changed, so
    // the frame says remoteControl false.
    if (!enabled && !push_live(capabilities_frame(capabilities()))) {
      diag::device_link(
          "remote control turned off with no live link; the cloud learns from the disconnect");
    }
    publish_status([enabled](DeviceLinkStatus& s) { s.enabled = enabled; });
    restart_here(enabled ? bound : std::nullopt);
    return status_json(status_);
  });
}

Result<Json> DeviceLinkController::bind_principal(std::string_view api_base_url,
                                                  std::string_view access_token,
                                                  const std::optional<std::string>& channel) {
  // The checks and the session request run on the caller's thread, and nothing in the controller
  // changes until all have passed; a failed bind leaves the current link running.
  auto origin = normalize_backend_origin(api_base_url);
  if (!origin) return std::move(origin).take_error();
  auto token = required_text(access_token, "access token", 32768);
  if (!token) return std::move(token).take_error();
  auto user_id = verify_backend_session(*origin, *token, kDeviceLinkUserAgent, options_.test);
  if (!user_id) return std::move(user_id).take_error();
  auto scope = principal_scope_id(*origin, *user_id);
  if (!scope) return std::move(scope).take_error();
  std::optional<std::string> release_channel;
  if (channel) {
    // Trimmed first, then cut to 60; a channel of nothing but whitespace counts as none.
    std::string cut = utf8_prefix(trim_unicode_whitespace(*channel), 60);
    if (!cut.empty()) release_channel = std::move(cut);
  }

  return on_link_thread([&]() -> Result<Json> {
    // Assigned even when empty, so that the channel of an earlier bind does not linger.
    descriptor_.channel = release_channel;
    // A name saved for this origin and user wins over the descriptor's present one; a blank one is
    // ignored.
    auto found = settings_.registrations.find(registration_key(*origin, *user_id));
    if (found != settings_.registrations.end() &&
        !trim_unicode_whitespace(found->second.name).empty()) {
      descriptor_.name = found->second.name;
    }
    publish_status([this](DeviceLinkStatus& s) { s.device_name = descriptor_.name; });
    // The queues learn of the scope before the run starts whose session will attach to it in
    // session_live.
    queues_->note_sign_in(*scope);
    restart_here(BoundAccount{*origin, *token, *user_id, *scope, release_channel});
    return status_json(status_);
  });
}

// Saved registrations and the enabled switch stay as they are. The state becomes signed out, or
// remains disabled when remote control is off.
Json DeviceLinkController::clear_principal() {
  return on_link_thread([this] {
    restart_here(std::nullopt);
    return status_json(status_);
  });
}

Result<Json> DeviceLinkController::rename_device(std::string_view name) {
  auto checked = required_text(name, "device name", 120);
  if (!checked) return std::move(checked).take_error();
  struct Target {
    BoundAccount account;
    std::string key;
    std::string device_id;
  };
  // Takes copies on the link thread, because the account may be replaced while the request below
  // is under way.
  auto target = on_link_thread([this]() -> Result<Target> {
    if (!account_) return fail("sign in before renaming this device");
    std::string key = registration_key(account_->origin, account_->user_id);
    auto found = settings_.registrations.find(key);
    if (found == settings_.registrations.end()) {
      return fail("this device is not registered with that backend yet");
    }
    return Target{*account_, std::move(key), found->second.device_id};
  });
  if (!target) return std::move(target).take_error();
  // The qualifier is needed: the member function of the same name hides the free one. A returned
  // value means failure here, and then nothing is changed locally.
  if (auto error =
          device_link::rename_device(target->account.origin, target->account.access_token,
                                     target->device_id, *checked, registration_options())) {
    return fail(error->message);
  }
  return on_link_thread([&]() -> Result<Json> {
    // Looked up again by key, since the registrations may have changed during the request.
    auto found = settings_.registrations.find(target->key);
    if (found != settings_.registrations.end()) found->second.name = *checked;
    if (auto saved = save_settings(); !saved) return std::move(saved).take_error();
    descriptor_.name = *checked;
    publish_status([&](DeviceLinkStatus& s) { s.device_name = *checked; });
    return status_json(status_);
  });
}

Result<Json> DeviceLinkController::refresh_capabilities() {
  std::vector<ProviderCapability> providers;
  if (options_.terminals_enabled && options_.detect_providers) {
    auto detected = options_.detect_providers();
    if (detected) {
      providers = std::move(detected).value();
    } else {
      // A failed detection is only logged and counts as no providers, so it replaces the earlier
      // list with an empty one.
      diag::device_link("provider detection unavailable: " + detected.error());
    }
  }
  return on_link_thread([&]() -> Result<Json> {
    // Compared before the move on the next line empties `providers`.
    const bool changed = capabilities_.providers != providers;
    capabilities_.providers = std::move(providers);
    publish_status([this](DeviceLinkStatus& s) { s.terminals = options_.terminals_enabled; });
    if (changed) push_live(capabilities_frame(capabilities()));
    return status_json(status_);
  });
}

std::shared_ptr<TerminalObserver> DeviceLinkController::observer() {
  // A weak pointer, so an observer kept by the terminal runtime does not keep the controller
  // alive. Once the controller is gone, the observer gets default facts.
  std::weak_ptr<DeviceLinkController> weak = shared_from_this();
  // Called on the terminal runtime's threads, which must not wait for the
  // link thread: reads only what is safe from any thread.
  return std::make_shared<EventForwarder>(queues_, [weak](const std::string& terminal_id) {
    UpsertFacts facts;
    auto self = weak.lock();
    if (!self) return facts;
    facts.question_policy = self->question_policy_;
    facts.remote_control = self->remote_control_;
    if (self->options_.open_questions) {
      // open_questions therefore runs on the terminal runtime's threads as well and must not
      // depend on the link thread.
      facts.pending_questions = self->options_.open_questions(terminal_id);
    }
    return facts;
  });
}

// --- LinkHost, on the link thread ---

std::uint64_t DeviceLinkController::generation() const { return generation_; }

// A copy, so a run can hold on to it while restart_here replaces account_.
std::optional<BoundAccount> DeviceLinkController::account() { return account_; }

DeviceLinkSettings DeviceLinkController::settings() { return settings_; }

DeviceDescriptor DeviceLinkController::descriptor() { return descriptor_; }

DeviceCapabilities DeviceLinkController::capabilities() {
  DeviceCapabilities copy = capabilities_;
  // settings_ is the authority for this flag; the one inside capabilities_ is not kept up to date.
  copy.remote_control = settings_.remote_control;
  return copy;
}

std::string DeviceLinkController::installation_id() { return installation_id_; }

const LinkTimings& DeviceLinkController::timings() { return options_.timings; }

const TlsTestTrust& DeviceLinkController::test_trust() { return options_.test; }

RegistrationClientOptions DeviceLinkController::registration_options() {
  return RegistrationClientOptions{options_.registration_timeout, options_.test};
}

void DeviceLinkController::registered(std::uint64_t generation, const std::string& key,
                                      DeviceRegistration registration) {
  // A replaced run must not set the current device ID, but its registration is still saved under
  // its own key. The ID is read before the next line moves the record away.
  if (generation == generation_) device_id_ = registration.device_id;
  settings_.registrations[key] = std::move(registration);
  // A failed save is only logged; the registration still counts in memory.
  if (auto saved = save_settings(); !saved) diag::device_link(saved.error());
}

void DeviceLinkController::mark_revoked(const std::string& key) {
  auto found = settings_.registrations.find(key);
  if (found == settings_.registrations.end()) return;
  found->second.revoked = true;
  if (auto saved = save_settings(); !saved) diag::device_link(saved.error());
}

InvokeContext DeviceLinkController::invoke_context() {
  InvokeContext context;
  if (account_) context.bound_user_id = account_->user_id;
  context.device_id = device_id_;
  context.descriptor = descriptor_;
  context.capabilities = capabilities();
  // Taken from the capabilities just copied, so that both fields of the context always agree.
  context.remote_control = context.capabilities.remote_control;
  context.installation_id = installation_id_;
  context.app_version = options_.app_version;
  context.set_terminal_channel = options_.set_terminal_channel;
  return context;
}

std::shared_ptr<ReplyCache> DeviceLinkController::reply_cache() { return reply_cache_; }

std::shared_ptr<InvokesInFlight> DeviceLinkController::invokes_in_flight() {
  return invokes_in_flight_;
}

bool DeviceLinkController::session_live(std::uint64_t generation,
                                        const std::shared_ptr<OutboundChannel>& channel) {
  // False tells the run that it has been replaced or that no account is bound; its channel is then
  // neither made live nor attached to the queues.
  if (generation != generation_ || !account_) return false;
  live_ = channel;
  queues_->attach(account_->scope_id, channel);
  return true;
}

void DeviceLinkController::session_ended(const std::shared_ptr<OutboundChannel>& channel) {
  queues_->detach(channel);
  // A session that ends late must not drop the channel of a newer one, so live_ is cleared only
  // while it is still this channel.
  if (live_ == channel) live_.reset();
}

// The pool has two threads, so a third piece of work waits for one to finish. `work` runs off the
// link thread and has to post back before touching controller state.
void DeviceLinkController::run_blocking(std::function<void()> work) {
  asio::post(impl_->pool, std::move(work));
}

}  // namespace corvanta::device_link
