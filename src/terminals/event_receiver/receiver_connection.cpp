#include "terminals/event_receiver/receiver_connection.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/diagnostics.h"
#include "common/text.h"
#include "terminals/event_receiver/event_admission.h"
#include "terminals/event_receiver/event_receiver.h"

namespace corvanta::event_receiver_detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto kResponseTimeout = std::chrono::seconds(30);
constexpr auto kLingerTimeout = std::chrono::seconds(5);
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Enough to swallow the rest of a refused oversized body, so the client
// reads the refusal instead of a reset.
constexpr std::size_t kLingerLimit = 2 * kEventBodyLimit;

// What the checks and the tables decided for one request.
struct Handling {
  unsigned status = 0;
  std::shared_ptr<AnswerSlot> slot;  // set when the request waits for an answer
  std::string event_id;
  std::string terminal_id;
};

Handling answer_with(unsigned status) {
  Handling handling;
  handling.status = status;
  return handling;
}

Handling handle_event(const ReceiverContext& context, std::string_view authorization,
                      std::string_view body) {
  Admission admission = admit_provider_event(*context.runtime, context.questions->received_ids(),
                                             authorization, body);
  if (!admission.event) return answer_with(admission.status);
  AdmittedEvent& event = *admission.event;
  std::string event_id = event.envelope.id;
  EventAcceptance acceptance = context.questions->accept_provider_event(
      *context.runtime, std::move(event.envelope), event.record);
  switch (acceptance.outcome) {
    case EventAcceptance::Outcome::accepted:
      return answer_with(202);
    case EventAcceptance::Outcome::too_many_waiting:
      return answer_with(429);
    case EventAcceptance::Outcome::waiting:
      break;
  }
  return Handling{0, std::move(acceptance.slot), std::move(event_id), event.record.id};
}

class ReceiverConnection : public std::enable_shared_from_this<ReceiverConnection> {
 public:
  ReceiverConnection(tcp::socket&& socket, std::shared_ptr<const ReceiverContext> context,
                     std::shared_ptr<void> ticket)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        deadline_(executor_),
        context_(std::move(context)),
        ticket_(std::move(ticket)) {}

  void run() {
    net::dispatch(executor_,
                  beast::bind_front_handler(&ReceiverConnection::read_header, shared_from_this()));
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The declared length is judged once path, method and type are known.
    parser_->body_limit(boost::none);
    // One deadline for the whole request: a client that dribbles bytes
    // gets no more time than one that sends nothing.
    stream_.expires_after(context_->request_read_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&ReceiverConnection::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec) return refuse_unreadable(ec);
    const auto& head = parser_->get();
    version_ = head.version();
    if (unsigned status = check_head(); status != 0) return respond(status);
    parser_->body_limit(kEventBodyLimit);  // for chunked bodies
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, version_);
      http::async_write(
          stream_, *continue_,
          beast::bind_front_handler(&ReceiverConnection::on_continue, shared_from_this()));
      return;
    }
    read_body();
  }

  unsigned check_head() const {
    const auto& head = parser_->get();
    std::string_view target = head.target();
    if (target.substr(0, target.find('?')) != kTerminalEventsPath) return 404;
    if (head.method() != http::verb::post) return 405;
    if (!is_json_content_type(head[http::field::content_type])) return 415;
    auto length = parser_->content_length();
    if (length && *length > kEventBodyLimit) return 413;
    return 0;
  }

  void on_continue(beast::error_code ec, std::size_t) {
    if (ec) return;
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&ReceiverConnection::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return respond(413);
    if (ec) return refuse_unreadable(ec);
    stream_.expires_never();
    auto request = parser_->release();
    std::string authorization(request[http::field::authorization]);
    net::post(context_->workers, [self = shared_from_this(), authorization = std::move(authorization),
                                  body = std::move(request.body())]() mutable {
      handle(std::move(self), authorization, body);
    });
  }

  // On a worker thread: everything that takes the runtime's locks. The
  // connection goes back to its strand with the answer; the worker keeps
  // no hold on it.
  static void handle(std::shared_ptr<ReceiverConnection> self, const std::string& authorization,
                     const std::string& body) {
    Handling handling;
    try {
      handling = handle_event(*self->context_, authorization, body);
    } catch (const std::exception& e) {
      diag::terminals(std::string("terminal event could not be handled: ") + e.what());
      handling = answer_with(500);
    }
    auto executor = self->executor_;
    net::post(executor, [self = std::move(self), handling = std::move(handling)]() mutable {
      self->on_handled(std::move(handling));
    });
  }

  void on_handled(Handling handling) {
    if (!handling.slot) return respond(handling.status);
    slot_ = std::move(handling.slot);
    event_id_ = std::move(handling.event_id);
    terminal_id_ = std::move(handling.terminal_id);

    deadline_.expires_after(context_->questions->answer_wait());
    deadline_.async_wait(
        beast::bind_front_handler(&ReceiverConnection::on_deadline, shared_from_this()));
    // The answer comes from a command thread; it only schedules the reply.
    // The closure holds nothing of the I/O context: the waiters table may
    // outlive the receiver, and a strand kept here would then dangle.
    std::weak_ptr<ReceiverConnection> weak = shared_from_this();
    slot_->on_ready([weak] {
      if (auto self = weak.lock()) {
        net::post(self->executor_, [self] { self->finish_wait(); });
      }
    });
    watch_peer();
  }

  // An agent that stops waiting closes its connection, but it may still be
  // waiting in its terminal (Codex posts a question and goes on without the
  // answer): the question stays open until a decision, the deadline or the
  // terminal's questions being forgotten. Only the connection goes now.
  void watch_peer() {
    stream_.socket().async_read_some(
        net::buffer(watch_buffer_),
        beast::bind_front_handler(&ReceiverConnection::on_peer_activity, shared_from_this()));
  }

  void on_peer_activity(beast::error_code ec, std::size_t) {
    if (!slot_) return;
    if (!ec) return watch_peer();
    peer_gone_ = true;
    slot_->abandon();
    close();
    ticket_.reset();
  }

  void on_deadline(beast::error_code ec) {
    if (ec == net::error::operation_aborted || !slot_) return;
    finish_wait();
  }

  void finish_wait() {
    if (!slot_) return;
    std::shared_ptr<AnswerSlot> slot = std::move(slot_);
    slot_.reset();
    std::optional<Json> decision = slot->close();
    deadline_.cancel();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    context_->questions->end_wait(*context_->runtime, event_id_, terminal_id_, slot,
                                  decision.has_value());
    if (peer_gone_) return;
    if (decision) return respond(200, json_compact(*decision));
    respond(204);
  }

  void refuse_unreadable(beast::error_code ec) {
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return respond(400);
    }
    close();
  }

  void respond(unsigned status, std::optional<std::string> json_body = std::nullopt) {
    response_.emplace(static_cast<http::status>(status), version_);
    response_->keep_alive(false);
    if (status == 405) response_->set(http::field::allow, "POST");
    if (json_body) {
      response_->set(http::field::content_type, "application/json");
      response_->body() = std::move(*json_body);
      response_->prepare_payload();
    } else if (status != 204) {
      response_->content_length(0);
    }
    stream_.expires_after(kResponseTimeout);
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&ReceiverConnection::on_written, shared_from_this()));
  }

  void on_written(beast::error_code ec, std::size_t) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (ec) return close();
    stream_.expires_after(kLingerTimeout);
    drain();
  }

  // Reads what the client still sends until it closes, so that closing
  // with unread data does not reset the connection under the answer.
  void drain() {
    stream_.async_read_some(net::buffer(watch_buffer_),
                            beast::bind_front_handler(&ReceiverConnection::on_drained,
                                                      shared_from_this()));
  }

  void on_drained(beast::error_code ec, std::size_t n) {
    drained_ += n;
    if (ec || drained_ > kLingerLimit) return close();
    drain();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  const beast::tcp_stream::executor_type executor_;
  net::steady_timer deadline_;
  std::shared_ptr<const ReceiverContext> context_;
  std::shared_ptr<void> ticket_;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> response_;
  unsigned version_ = 11;

  std::shared_ptr<AnswerSlot> slot_;
  bool peer_gone_ = false;
  std::string event_id_;
  std::string terminal_id_;
  std::array<char, 16 * 1024> watch_buffer_{};
  std::size_t drained_ = 0;
};

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<const ReceiverContext> context,
                      std::shared_ptr<void> ticket) {
  std::make_shared<ReceiverConnection>(std::move(socket), std::move(context), std::move(ticket))
      ->run();
}

bool is_json_content_type(std::string_view value) {
  std::string media = ascii_lowercase(trim_ascii(value.substr(0, value.find(';'))));
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

}  // namespace corvanta::event_receiver_detail
