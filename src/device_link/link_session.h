// One Device Link session: connect, hello, wait for the welcome, then
// heartbeats, outbound frames, invokes, acknowledgements and revocation
// until the connection ends. Internal; lives on the link thread, which
// alone touches its members. Each invoke is answered by a coroutine of its
// own (its terminal operation on a blocking worker), so the reader goes on
// with the next frame meanwhile; answers go out through the one writer in
// the order they are ready.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_link/link_close.h"
#include "device_link/link_host.h"
#include "device_link/link_socket.h"
#include "device_link/outbound_channel.h"

namespace corvanta::device_link {

/// The invokes one session answers at once. Each holds its frame (up to
/// kMaxCloudMessageBytes) until answered; past this many the reader waits
/// for one to finish, so a backend that floods invokes is slowed down
/// instead of growing the app's memory.
inline constexpr int kMaxInvokesInFlight = 16;

enum class SessionEnd {
  stopped,       // the controller ended it
  failed,        // a failure message of the session steps
  closed,        // a close message from the backend, with or without a code
  unauthorized,  // handshake 401
  revoked,       // handshake 403 or a "revoked" frame (the registration is marked)
};

struct SessionOutcome {
  SessionEnd end = SessionEnd::failed;
  std::string message;
  std::optional<CloseCode> close_code;  // nullopt: none, or one the protocol does not name
};

class LinkSession : public std::enable_shared_from_this<LinkSession> {
 public:
  LinkSession(LinkHost& host, boost::asio::any_io_executor executor,
              boost::asio::ssl::context& tls, std::uint64_t generation, BoundAccount account,
              std::string device_id);

  boost::asio::awaitable<SessionOutcome> run();

  /// Ends the session without a failure.
  void stop();

 private:
  enum class FrameKind { pushed, heartbeat, result };
  struct Pending {
    std::string text;
    FrameKind kind;
  };

  void finish(SessionOutcome outcome);
  void spawn(boost::asio::awaitable<void> (LinkSession::*body)());
  boost::asio::awaitable<void> wait(boost::asio::steady_timer& timer);
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> write_frames();
  /// Drops the connection when `grace` passes before the timer is cancelled.
  std::shared_ptr<boost::asio::steady_timer> abort_after(std::chrono::milliseconds grace);
  boost::asio::awaitable<void> heartbeats();
  boost::asio::awaitable<void> welcome_deadline();
  boost::asio::awaitable<void> handle_text(const std::string& text);
  /// Answers `invoke` in a coroutine of its own, or, when the run already
  /// answers that id, with that answer once it is ready.
  void answer(InvokeFrame invoke);
  boost::asio::awaitable<void> run_invoke(std::string id, std::function<Json()> job,
                                          std::shared_ptr<InvokesInFlight> in_flight);
  boost::asio::awaitable<void> close_bounded(CloseCode code, std::string_view reason);
  void send_internal(std::string text, FrameKind kind);
  /// The writer is done with a frame of `kind` and `bytes` (written or not).
  void release(FrameKind kind, std::size_t bytes);
  void wake_writer();

  LinkHost& host_;
  boost::asio::any_io_executor executor_;
  boost::asio::ssl::context& tls_;
  const std::uint64_t generation_;
  const BoundAccount account_;
  const std::string device_id_;

  std::unique_ptr<LinkSocket> socket_;
  std::shared_ptr<OutboundChannel> channel_;
  std::deque<Pending> internal_;
  std::size_t internal_bytes_ = 0;  // internal frames not yet written, taken ones too
  std::optional<SessionOutcome> outcome_;
  bool stop_requested_ = false;
  bool welcomed_ = false;
  bool peer_closed_ = false;
  bool writing_ = false;  // the writer coroutine runs
  std::chrono::milliseconds heartbeat_period_{25000};
  int children_ = 0;
  int invokes_ = 0;  // answers being worked out (not counted in children_)
  boost::asio::steady_timer done_;
  boost::asio::steady_timer writer_wake_;
  boost::asio::steady_timer welcome_timer_;
  boost::asio::steady_timer heartbeat_timer_;
  boost::asio::steady_timer invoke_done_;  // wakes a reader waiting for room
};

/// Runs `work` on the host's blocking workers and resumes on the link thread.
template <class T>
boost::asio::awaitable<T> on_blocking_worker(LinkHost& host, std::function<T()> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [&host, executor](auto handler, std::function<T()> job) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        host.run_blocking([shared, executor, job = std::move(job)] {
          auto value = std::make_shared<T>(job());
          boost::asio::post(executor, [shared, value] { std::move (*shared)(std::move(*value)); });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace corvanta::device_link
