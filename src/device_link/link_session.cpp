/*
 * Carries one connection to the backend from connect to close and reports how it ended. run()
 * connects and says hello, then starts the reader, the writer and the welcome deadline as child
 * coroutines; the heartbeats join them after the welcome. Replies and heartbeats queue in
 * internal_ and pushed events in channel_, and the writer sends both. The first finish() fixes
 * outcome_ and wakes the waiting loops, after which run() tears the connection down and waits for
 * its children. The session's state is touched only on its executor, so it needs no locks;
 * blocking invoke work goes to the host's workers.
 */
#include "device_link/link_session.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

#include "account/backend_origin.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/text.h"

namespace corvanta::device_link {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// How long a close handshake may take before the connection is dropped.
constexpr std::chrono::milliseconds kCloseGrace{2000};

SessionOutcome failed(std::string message) {
  return SessionOutcome{SessionEnd::failed, std::move(message), std::nullopt};
}

}  // namespace

LinkSession::LinkSession(LinkHost& host, asio::any_io_executor executor, asio::ssl::context& tls,
                         std::uint64_t generation, BoundAccount account, std::string device_id)
    : host_(host),
      executor_(executor),
      tls_(tls),
      generation_(generation),
      account_(std::move(account)),
      device_id_(std::move(device_id)),
      done_(executor),
      writer_wake_(executor),
      welcome_timer_(executor),
      heartbeat_timer_(executor),
      invoke_done_(executor) {}

// The first outcome wins, so errors caused by the teardown cannot replace the real reason.
// outcome_ is set before the timers are cancelled because the woken loops test it to decide
// whether to leave.
void LinkSession::finish(SessionOutcome outcome) {
  if (outcome_) return;
  outcome_ = std::move(outcome);
  done_.cancel();
  writer_wake_.cancel();
  welcome_timer_.cancel();
  heartbeat_timer_.cancel();
  invoke_done_.cancel();
}

// With children running, run() does the closing so that frames already pushed can still go out.
// Without them it may be held up in connect or the hello write, which only an abort cuts short.
void LinkSession::stop() {
  stop_requested_ = true;
  finish(SessionOutcome{SessionEnd::stopped, "", std::nullopt});
  // Before the connection exists there is nothing else to wake.
  if (socket_ && children_ == 0) socket_->abort();
}

// Counts the child until its body returns. Cancelling done_ afterwards lets run() look at the
// count again, and the captured pointer keeps the session alive meanwhile.
void LinkSession::spawn(asio::awaitable<void> (LinkSession::*body)()) {
  ++children_;
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), body]() -> asio::awaitable<void> {
        co_await ((*self).*body)();
        --self->children_;
        self->done_.cancel();
      },
      asio::detached);
}

// Uses a timer that never expires as a wake-up signal: cancelling it resumes the waiter. A cancel
// with nobody waiting is lost, so callers test their condition in a loop, with no suspension
// between test and wait. Each such timer may have one waiter only, since setting the expiry
// cancels a wait already pending.
asio::awaitable<void> LinkSession::wait(asio::steady_timer& timer) {
  error_code ignored;
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<SessionOutcome> LinkSession::run() {
  auto self = shared_from_this();
  // Check what the session connects with.
  auto origin = normalize_backend_origin(account_.origin);
  if (!origin) co_return failed(origin.error());
  auto device = required_text(device_id_, "device ID", 200);
  if (!device) co_return failed(device.error());
  auto url = build_link_url(*origin, *device);
  if (!url) co_return failed(url.error());

  // Open the connection.
  const LinkTimings& timings = host_.timings();
  LinkSocketOptions options;
  options.handshake_timeout = timings.handshake_timeout;
  options.idle_timeout = timings.idle_timeout;
  options.test = host_.test_trust();
  socket_ = make_link_socket(executor_, tls_, std::move(*url), options);
  // A stop may come before run() has begun; stop() has then set outcome_, so reading it is valid
  // here and at the later checks.
  if (stop_requested_) co_return *outcome_;
  auto refused = co_await socket_->connect(account_.access_token);
  // Tested before the connect result, because a connect cut short by stop() would otherwise be
  // reported as a failure.
  if (stop_requested_) {
    socket_->abort();
    co_return *outcome_;
  }
  if (refused) {
    socket_->abort();
    // Without an HTTP status the backend gave no verdict on the account or device, so this is an
    // ordinary failure that the run retries.
    if (refused->kind != ConnectFailure::Kind::http_status) co_return failed(refused->message);
    if (refused->status == 401) {
      co_return SessionOutcome{SessionEnd::unauthorized,
                               "the backend rejected this desktop session; sign in again",
                               std::nullopt};
    }
    if (refused->status == 403) {
      // Recorded as well as returned, so that later runs for this account stop before connecting.
      host_.mark_revoked(registration_key(account_.origin, account_.user_id));
      co_return SessionOutcome{SessionEnd::revoked, std::string(kRevokedMessage), std::nullopt};
    }
    co_return failed("the backend refused the link (HTTP " + std::to_string(refused->status) +
                     ")");
  }

  // Say hello.
  const Json hello =
      hello_frame(host_.installation_id(), host_.descriptor(), host_.capabilities());
  std::string hello_text = json_compact(hello);
  if (auto error = co_await socket_->write(std::move(hello_text))) {
    socket_->abort();
    co_return failed("could not send hello: " + *error);
  }
  if (stop_requested_) {
    co_await close_bounded(CloseCode::normal, "");
    co_return *outcome_;
  }

  // Serve until something ends the session.
  std::weak_ptr<LinkSession> weak = self;
  // The session owns the channel, so the callback holds it only weakly; a strong pointer would
  // form a cycle and neither would be freed. Posting moves the work onto the session's executor,
  // whichever thread the callback is called on.
  channel_ = std::make_shared<OutboundChannel>(
      [weak, executor = executor_] {
        asio::post(executor, [weak] {
          auto session = weak.lock();
          if (!session) return;
          if (session->channel_->overflowed()) {
            session->finish(failed(std::string(kStoppedReadingMessage)));
          }
          session->wake_writer();
        });
      },
      kMaxUnwrittenEventBytes);
  spawn(&LinkSession::reader);
  spawn(&LinkSession::writer);
  spawn(&LinkSession::welcome_deadline);
  while (!outcome_) co_await wait(done_);

  // Tear down: no more frames in; when the controller ended the session,
  // send what was already pushed (turning remote control off announces it
  // that way); close politely, then drop the connection. All of it bounded.
  host_.session_ended(channel_);
  // Closing comes after outcome_ is set, so the writer does not take it for a close from outside.
  channel_->close();
  // One grace period of 2000 ms covers the rest of the writer's work, the last pushed frames and
  // the close handshake together.
  auto guard = abort_after(kCloseGrace);
  while (writing_) co_await wait(done_);
  // The writer has ended by now, so these writes cannot overlap with its own. They are skipped
  // once the peer has closed, and the first error ends them.
  if (stop_requested_ && !peer_closed_) {
    for (auto& text : channel_->take()) {
      if (co_await socket_->write(std::move(text))) break;
    }
  }
  if (!peer_closed_) co_await socket_->close(CloseCode::normal, "");
  guard->cancel();
  // Also ends a read the reader is still waiting in; otherwise the wait for the children below
  // might not finish.
  socket_->abort();
  while (children_ > 0) co_await wait(done_);
  co_return *outcome_;
}

// The caller must cancel the returned timer once its work is done, or the socket is aborted when
// the grace runs out. A cancelled wait arrives with an error code and does nothing.
std::shared_ptr<asio::steady_timer> LinkSession::abort_after(std::chrono::milliseconds grace) {
  auto guard = std::make_shared<asio::steady_timer>(executor_, grace);
  guard->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->socket_->abort();
  });
  return guard;
}

asio::awaitable<void> LinkSession::close_bounded(CloseCode code, std::string_view reason) {
  auto guard = abort_after(kCloseGrace);
  co_await socket_->close(code, reason);
  guard->cancel();
}

void LinkSession::wake_writer() { writer_wake_.cancel(); }

// Queues a reply or heartbeat for the writer. internal_bytes_ covers queued frames and those the
// writer has taken but not yet written, so a backend that stops reading ends the session instead
// of letting memory grow. After the outcome is set, frames are dropped.
void LinkSession::send_internal(std::string text, FrameKind kind) {
  if (outcome_) return;
  internal_bytes_ += text.size();
  internal_.push_back(Pending{std::move(text), kind});
  if (internal_bytes_ > kMaxUnwrittenReplyBytes) {
    finish(failed(std::string(kStoppedReadingMessage)));
    return;
  }
  wake_writer();
}

void LinkSession::release(FrameKind kind, std::size_t bytes) {
  if (kind == FrameKind::pushed) {
    channel_->written(bytes);
  } else {
    // Capped at the current total, because the unsigned count would otherwise wrap to a huge value
    // and trip the limit.
    internal_bytes_ -= std::min(bytes, internal_bytes_);
  }
}

asio::awaitable<void> LinkSession::welcome_deadline() {
  error_code ec;
  welcome_timer_.expires_after(host_.timings().welcome_deadline);
  co_await welcome_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The flags are tested besides the error code: the timer may already have expired when the
  // welcome is handled, and a cancel then comes too late to set an error.
  if (!ec && !welcomed_ && !outcome_) {
    finish(failed("the backend accepted the link but never sent `welcome`"));
  }
}

// The first heartbeat goes out one full period after the welcome, not at once.
asio::awaitable<void> LinkSession::heartbeats() {
  auto next = std::chrono::steady_clock::now() + heartbeat_period_;
  while (!outcome_) {
    error_code ec;
    heartbeat_timer_.expires_at(next);
    co_await heartbeat_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // finish() cancels this timer too, so the outcome is tested before the error code; otherwise
    // the end would look like a restart.
    if (outcome_) break;
    if (ec) continue;  // restarted with a new period
    send_internal(json_compact(heartbeat_frame(now_millis())), FrameKind::heartbeat);
    // A late tick is followed by one a full period later.
    next = std::chrono::steady_clock::now() + heartbeat_period_;
  }
}

// While writing_ is true, run() holds back its own last writes and the close.
asio::awaitable<void> LinkSession::writer() {
  writing_ = true;
  co_await write_frames();
  writing_ = false;
}

// Sends in batches, replies and heartbeats ahead of pushed events. What is queued during a batch
// waits for the next one.
asio::awaitable<void> LinkSession::write_frames() {
  while (!outcome_) {
    std::deque<Pending> batch = std::exchange(internal_, {});
    for (auto& text : channel_->take()) batch.push_back(Pending{std::move(text), FrameKind::pushed});
    if (batch.empty()) {
      if (channel_->closed()) {
        finish(failed("the link's outbound channel was closed from outside the session"));
        break;
      }
      co_await wait(writer_wake_);
      continue;
    }
    for (auto& pending : batch) {
      if (outcome_) break;
      // Taken before the move, which leaves the text's size unreliable.
      const std::size_t bytes = pending.text.size();
      auto error = co_await socket_->write(std::move(pending.text));
      // Released whether or not the write succeeded, as the frame no longer waits in either case.
      release(pending.kind, bytes);
      if (outcome_) break;
      if (!error) {
        if (pending.kind == FrameKind::heartbeat) {
          // The status shows when a heartbeat was written, not when it was queued.
          const std::uint64_t at = now_millis();
          host_.update_status(generation_, [at](DeviceLinkStatus& s) { s.last_heartbeat_at = at; });
        }
        continue;
      }
      switch (pending.kind) {
        case FrameKind::pushed:
          finish(failed("could not push a frame: " + *error));
          break;
        case FrameKind::heartbeat:
          finish(failed("heartbeat failed: " + *error));
          break;
        case FrameKind::result:
          // The reply stays cached; the read side notices the broken link.
          diag::device_link("could not reply: " + *error);
          break;
      }
      break;
    }
  }
}

asio::awaitable<void> LinkSession::reader() {
  while (!outcome_) {
    // At the limit the reader stops taking frames, which holds the backend back; acknowledgements
    // and a close wait as well. run_invoke() wakes it when a job ends.
    if (invokes_ >= kMaxInvokesInFlight) {
      co_await wait(invoke_done_);
      continue;
    }
    ReadResult read = co_await socket_->read();
    if (outcome_) break;
    switch (read.kind) {
      case ReadResult::Kind::closed:
        // Tells the teardown to skip both the remaining pushes and the close handshake.
        peer_closed_ = true;
        finish(SessionOutcome{SessionEnd::closed, "", read.code});
        break;
      case ReadResult::Kind::failed:
        finish(failed("link read failed: " + read.text));
        break;
      case ReadResult::Kind::binary:
        diag::device_link("unrecognised Device Link frame: a binary message");
        co_await close_bounded(CloseCode::protocol_error, kProtocolErrorReason);
        // This side has just closed the connection, so the flag keeps the teardown from closing it
        // a second time.
        peer_closed_ = true;
        finish(SessionOutcome{SessionEnd::closed, "", CloseCode::protocol_error});
        break;
      case ReadResult::Kind::text:
        co_await handle_text(read.text);
        break;
    }
  }
}

// Handles one decoded frame. The welcome must come first, exactly once and for the bound user; an
// invoke before it ends the session. Text that cannot be decoded closes the link with a protocol
// error, which the run treats as a failed attempt.
asio::awaitable<void> LinkSession::handle_text(const std::string& text) {
  auto decoded = decode_cloud_frame(text);
  if (!decoded) {
    diag::device_link("unrecognised Device Link frame: " + decoded.error());
    co_await close_bounded(CloseCode::protocol_error, kProtocolErrorReason);
    peer_closed_ = true;
    finish(SessionOutcome{SessionEnd::closed, "", CloseCode::protocol_error});
    co_return;
  }
  CloudFrame& frame = *decoded;
  if (auto* welcome = std::get_if<WelcomeFrame>(&frame)) {
    if (welcomed_) {
      finish(failed("the backend sent a second `welcome` on one link"));
      co_return;
    }
    if (welcome->user_id != account_.user_id) {
      finish(failed("the backend linked this device to a different account"));
      co_return;
    }
    welcomed_ = true;
    welcome_timer_.cancel();
    // Scales whole seconds by the configured length of a second: a period of 30 with the default
    // 1000 ms gives 30000 ms. It must be set before the heartbeats start, as they read it for
    // their first tick.
    heartbeat_period_ = host_.timings().heartbeat_second *
                        static_cast<std::int64_t>(heartbeat_period_seconds(
                            welcome->heartbeat_seconds, welcome->stale_after_seconds));
    spawn(&LinkSession::heartbeats);
    const std::uint64_t now = now_millis();
    host_.update_status(generation_, [now](DeviceLinkStatus& s) {
      s.state = LinkState::online;
      s.connected_at = now;
      s.next_attempt_at.reset();
      s.last_error.reset();
    });
    // False means a newer generation has taken over, so the session ends as stopped and causes no
    // retry.
    if (!host_.session_live(generation_, channel_)) finish(SessionOutcome{SessionEnd::stopped, "", {}});
    co_return;
  }
  if (auto* invoke = std::get_if<InvokeFrame>(&frame)) {
    if (!welcomed_) {
      finish(failed("the backend sent `invoke` before `welcome`"));
      co_return;
    }
    // Not awaited, so the reader can go on to the next frame while the invoke is worked on.
    answer(std::move(*invoke));
    co_return;
  }
  if (auto* ack = std::get_if<EventAckFrame>(&frame)) {
    host_.queues().acknowledge(account_.scope_id, ack->id);
    co_return;
  }
  auto& revoked = std::get<RevokedFrame>(frame);
  diag::device_link("this device was revoked: " + revoked.reason);
  host_.mark_revoked(registration_key(account_.origin, account_.user_id));
  finish(SessionOutcome{SessionEnd::revoked, std::string(kRevokedMessage), std::nullopt});
}

// Starts the work for an invoke unless one with the same ID is already in flight; then no second
// job runs and invokes_ stays as it is. The callback holds the session weakly, so a waiting entry
// does not keep an ended session alive.
void LinkSession::answer(InvokeFrame invoke) {
  std::shared_ptr<InvokesInFlight> in_flight = host_.invokes_in_flight();
  std::weak_ptr<LinkSession> weak = shared_from_this();
  const bool fresh = in_flight->start(invoke.id, [weak](const Json& result) {
    if (auto self = weak.lock()) self->send_internal(json_compact(result), FrameKind::result);
  });
  if (!fresh) return;
  ++invokes_;
  // Judged with what holds when it arrives.
  std::string id = invoke.id;
  // Context and cache are fetched here on the link thread, as the job itself runs on a worker and
  // must not call the host.
  std::function<Json()> job = [invoke = std::move(invoke), context = host_.invoke_context(),
                               cache = host_.reply_cache()] {
    return handle_invoke(invoke, context, *cache, now_millis());
  };
  // Not counted in children_, so the teardown does not wait for a slow invoke; the captured
  // pointer keeps the session valid until it ends.
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), id = std::move(id), job = std::move(job),
       in_flight = std::move(in_flight)]() mutable -> asio::awaitable<void> {
        co_await self->run_invoke(std::move(id), std::move(job), std::move(in_flight));
      },
      asio::detached);
}

asio::awaitable<void> LinkSession::run_invoke(std::string id, std::function<Json()> job,
                                              std::shared_ptr<InvokesInFlight> in_flight) {
  Json result = co_await on_blocking_worker<Json>(host_, std::move(job));
  // Lowered before the wake-up, so the reader finds room when it tests the limit again.
  --invokes_;
  invoke_done_.cancel();
  send_internal(json_compact(result), FrameKind::result);
  // Runs even when the session has ended and send_internal() dropped the reply, so the ID does not
  // stay marked as in flight.
  in_flight->finish(id, result);
}

}  // namespace corvanta::device_link
