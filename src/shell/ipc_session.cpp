// The command bridge's WebSocket connection: one reader, one writer at a
// time with a queue, all on the connection's strand. A client far behind
// gets no terminal output until its queue drains; its page catches up from
// the snapshot.
#include <atomic>
#include <chrono>
#include <deque>
#include <map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/diagnostics.h"
#include "shell/ui_server.h"

namespace corvanta::shell::detail {
namespace {

namespace websocket = beast::websocket;

constexpr auto handshake_timeout = std::chrono::seconds(30);
// Pings go out after half of this without traffic; a silent peer is dropped.
constexpr auto idle_timeout = std::chrono::seconds(60);

std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

class IpcSession;

// The bridge's handle on one session, safe to use from any thread and
// after the session is gone. It holds no strand: a channel kept by another
// subsystem may outlive the main loop, and only the loop's plain executor
// is safe to destroy then.
class SessionLink final : public ClientLink {
 public:
  SessionLink(net::io_context::executor_type loop, std::shared_ptr<LoopGuard> guard)
      : ClientLink(next_connection_id()), loop_(loop), guard_(std::move(guard)) {}

  // Set once, before the link is handed to anyone.
  void attach(std::weak_ptr<IpcSession> session) { session_ = std::move(session); }

  bool send(std::string text) override;
  bool send_output(std::uint64_t key, std::string text) override;

 private:
  net::io_context::executor_type loop_;
  std::shared_ptr<LoopGuard> guard_;
  std::weak_ptr<IpcSession> session_;
};

class IpcSession : public std::enable_shared_from_this<IpcSession> {
 public:
  IpcSession(beast::tcp_stream&& stream, std::shared_ptr<const ServerContext> context,
             std::shared_ptr<void> ticket)
      : ws_(std::move(stream)),
        context_(std::move(context)),
        ticket_(std::move(ticket)),
        link_(std::make_shared<SessionLink>(context_->loop, context_->guard)) {}

  ~IpcSession() { finish(); }

  void run(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout{handshake_timeout, idle_timeout, true});
    ws_.read_message_max(message_size_limit);
    ws_.async_accept(request, beast::bind_front_handler(&IpcSession::on_accept, shared_from_this()));
  }

  // Moves onto the strand, then queues.
  void send_frame(std::string text) {
    net::dispatch(ws_.get_executor(),
                  [self = shared_from_this(), text = std::move(text)]() mutable {
                    self->queue_frame(std::move(text));
                  });
  }

  void send_output_frame(std::uint64_t key, std::string text) {
    net::dispatch(ws_.get_executor(),
                  [self = shared_from_this(), key, text = std::move(text)]() mutable {
                    self->queue_output(key, std::move(text));
                  });
  }

 private:
  // On the strand: queues one text frame and starts writing if idle.
  void queue_frame(std::string text) {
    if (!link_->open()) return;
    queued_bytes_ += text.size();
    if (queued_bytes_ > outgoing_queue_limit) {
      diag::line("[desktop shell] ", "a UI client fell too far behind and was disconnected");
      link_->mark_closed();
      close_socket();
      return;
    }
    queue_.push_back(std::move(text));
    if (queue_.size() > 1) return;  // a write is in progress
    do_write();
  }

  // On the strand: queues a terminal output frame, or holds it as its
  // channel's newest while the client is behind. Only with a write under
  // way may the client fall behind: its completion releases what is held.
  void queue_output(std::uint64_t key, std::string text) {
    if (!link_->open()) return;
    if (!behind_ && !queue_.empty() && queued_bytes_ + text.size() > output_high_watermark) {
      behind_ = true;
    }
    if (behind_) {
      held_[key] = std::move(text);
      return;
    }
    queue_frame(std::move(text));
  }

  // On the strand, once the backlog has drained: the newest held frame of
  // each channel goes out, its sequence number showing the page the gap.
  void release_held() {
    behind_ = false;
    auto held = std::move(held_);
    held_.clear();
    for (auto& [key, text] : held) queue_frame(std::move(text));
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    link_->attach(weak_from_this());
    context_->bridge->connected(link_);
    connected_ = true;
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&IpcSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return finish();
    if (ws_.got_text()) {
      auto text = beast::buffers_to_string(buffer_.data());
      context_->bridge->on_text(link_, text);
    }
    buffer_.consume(buffer_.size());
    do_read();
  }

  void do_write() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    beast::bind_front_handler(&IpcSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) {
      // The pending read fails next and finishes the session.
      link_->mark_closed();
      close_socket();
      return;
    }
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    if (!queue_.empty()) do_write();
    // After the write is restarted: releasing into an empty queue starts one.
    if (behind_ && queued_bytes_ < output_low_watermark) release_held();
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (connected_) {
      context_->bridge->disconnected(link_);
    } else {
      link_->mark_closed();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerContext> context_;
  std::shared_ptr<void> ticket_;  // the listener's slot, held while connected
  std::shared_ptr<SessionLink> link_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool behind_ = false;                       // output frames are held, not queued
  std::map<std::uint64_t, std::string> held_;  // the newest held output frame by channel
  bool connected_ = false;
  bool finished_ = false;
};

bool SessionLink::send(std::string text) {
  if (!open()) return false;
  return guard_->post(loop_, [session = session_, text = std::move(text)]() mutable {
    if (auto alive = session.lock()) alive->send_frame(std::move(text));
  });
}

bool SessionLink::send_output(std::uint64_t key, std::string text) {
  if (!open()) return false;
  return guard_->post(loop_, [session = session_, key, text = std::move(text)]() mutable {
    if (auto alive = session.lock()) alive->send_output_frame(key, std::move(text));
  });
}

}  // namespace

void start_ipc_session(beast::tcp_stream stream, http::request<http::string_body> request,
                       std::shared_ptr<const ServerContext> context, std::shared_ptr<void> ticket) {
  std::make_shared<IpcSession>(std::move(stream), std::move(context), std::move(ticket))
      ->run(std::move(request));
}

}  // namespace corvanta::shell::detail
