/*
 * Runs a WebSocket connection on one background thread and lets test threads wait for the JSON
 * frames it brings. Outgoing text is posted to that thread and queued there; incoming frames pass
 * from read_next to received, which files them under mutex_ and wakes the waiters. Replies, events
 * and requests are picked out of one pending list by take, while channel pushes are also kept
 * apart for the output checks. A failed read sets ended_, which close and drop wait for.
 */
#include "ipc_client.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/base64.h"
#include "test_support.h"

namespace corvanta::e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The socket and everything that touches it; used only on the reader thread
// once the handshake is done.
struct IpcClient::Io {
  // Declared first because work and ws are built from it and must be destroyed before it.
  net::io_context ioc;
  // Keeps run() going after the read loop has ended, until the destructor stops it.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  // The front element is the message being written. A deque leaves it in place while others are
  // appended, and the write's buffer relies on that.
  std::deque<std::string> outgoing;

  // Pops the message only in the handler, because net::buffer refers to its bytes without copying
  // them.
  void write_next() {
    ws.async_write(net::buffer(outgoing.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      outgoing.pop_front();
      if (!outgoing.empty()) write_next();
    });
  }

  // The stream allows one write at a time, so only a message that finds the queue empty starts
  // one. With "a" in flight, "b" makes the size 2 and just waits; when "a" completes, write_next
  // sends "b".
  void send(std::string text) {
    net::post(ioc, [this, text = std::move(text)]() mutable {
      outgoing.push_back(std::move(text));
      if (outgoing.size() == 1) write_next();
    });
  }
};

IpcClient::IpcClient(std::uint16_t port, const std::string& cookie, const std::string& key)
    : io_(std::make_unique<Io>()) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  beast::get_lowest_layer(io_->ws).connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Capturing by reference works because the one handshake finishes inside this constructor.
  io_->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(beast::http::field::cookie, cookie);
    request.set(beast::http::field::origin, "http://" + host);
  }));
  // Asynchronous, so that the stream's deadline applies; the reader thread
  // does not run yet.
  beast::get_lowest_layer(io_->ws).expires_after(10s);
  // Empty means still pending; a finished handshake stores its error code, which may itself be
  // success.
  std::optional<beast::error_code> handshake;
  io_->ws.async_handshake(host, "/ipc?key=" + key, [&](beast::error_code ec) { handshake = ec; });
  while (!handshake) io_->ioc.run_one();
  if (*handshake) throw beast::system_error(*handshake);
  // Otherwise the handshake's ten seconds would also cut off later reads on a quiet connection.
  beast::get_lowest_layer(io_->ws).expires_never();
  io_->ws.text(true);
  // A longer message fails the read, which ends the read loop.
  io_->ws.read_message_max(64 * 1024 * 1024);

  net::post(io_->ioc, [this] { read_next(); });
  reader_ = std::thread([this] { io_->ioc.run(); });
}

// Each completed read starts the next, so exactly one is pending until an error stops the chain.
// Frames that are not valid JSON are dropped.
void IpcClient::read_next() {
  io_->ws.async_read(io_->buffer, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      ended_ = true;
      arrived_.notify_all();
      return;
    }
    auto parsed = parse_json_strict(beast::buffers_to_string(io_->buffer.data()));
    // async_read appends to the buffer, so the old frame must go before the next read.
    io_->buffer.consume(io_->buffer.size());
    if (parsed) received(std::move(*parsed));
    read_next();
  });
}

// The thread must be joined before io_ goes, since its handlers use it; stop() makes run() return
// even with operations pending.
IpcClient::~IpcClient() {
  close();
  io_->work.reset();
  io_->ioc.stop();
  if (reader_.joinable()) reader_.join();
}

// A channel push is stored twice: the copy in channel_frames_ stays after a test takes the one in
// pending_.
void IpcClient::received(Json frame) {
  std::lock_guard lock(mutex_);
  if (frame.contains("channel")) {
    const Json& message = frame["message"];
    if (frame["channel"].is_number_unsigned() && message.is_object() &&
        message.value("event", "") == "output" && message.contains("data")) {
      auto bytes = base64_decode(message["data"].value("dataBase64", ""));
      // Counts decoded bytes, not base64 text: "QUJD" adds 3. Data that does not decode adds
      // nothing.
      output_sizes_[frame["channel"].get<std::uint64_t>()] += bytes ? bytes->size() : 0;
    }
    channel_frames_.push_back(frame);
  }
  pending_.push_back(std::move(frame));
  arrived_.notify_all();
}

// Removes and returns the oldest pending frame that matches, or null at the deadline. The match
// runs with mutex_ held, so it must not call methods that lock it.
Json IpcClient::take(const std::function<bool(const Json&)>& match,
                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  Json found;
  arrived_.wait_for(lock, timeout, [&] {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        pending_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

void IpcClient::send_text(const std::string& text) { io_->send(text); }

// Ids start at 1 and are unique per client, so replies may arrive in any order and calls may
// overlap.
Json IpcClient::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  const std::uint64_t id = ++next_id_;
  Json frame = Json::object();
  frame["id"] = id;
  frame["cmd"] = cmd;
  frame["args"] = args;
  send_text(json_compact(frame));
  return take([id](const Json& f) { return f.contains("id") && f["id"] == id; }, timeout);
}

Json IpcClient::ok(const std::string& cmd, const Json& args) {
  Json reply = call(cmd, args);
  // A null reply from a timed-out call and a reply without "ok" both count as failures here.
  if (!reply.is_object() || reply.value("ok", false) != true) {
    ADD_FAILURE() << cmd << " " << json_compact(args) << " failed: " << json_compact(reply);
    return Json();
  }
  return reply["result"];
}

std::string IpcClient::error(const std::string& cmd, const Json& args) {
  Json reply = call(cmd, args);
  // The default is reversed from ok(): a reply without "ok" is not accepted as an error.
  if (!reply.is_object() || reply.value("ok", true) != false || !reply["error"].is_string()) {
    ADD_FAILURE() << cmd << " " << json_compact(args)
                  << " did not fail as expected: " << json_compact(reply);
    return {};
  }
  return reply["error"].get<std::string>();
}

std::optional<Json> IpcClient::take_event(const std::string& event,
                                          const std::function<bool(const Json&)>& match,
                                          std::chrono::milliseconds timeout) {
  Json frame = take(
      [&](const Json& f) {
        // An empty match accepts any payload.
        return f.contains("event") && f["event"] == event && (!match || match(f["payload"]));
      },
      timeout);
  if (frame.is_null()) return std::nullopt;
  return frame["payload"];
}

std::optional<Json> IpcClient::take_request(std::chrono::milliseconds timeout) {
  Json frame = take([](const Json& f) { return f.contains("request"); }, timeout);
  if (frame.is_null()) return std::nullopt;
  return frame;
}

void IpcClient::respond(const Json& request, const Json& result) {
  Json frame = Json::object();
  frame["response"] = request;
  frame["result"] = result;
  send_text(json_compact(frame));
}

// Returns a copy, so callers can walk it without holding mutex_ while frames arrive.
std::vector<Json> IpcClient::channel_frames() const {
  std::lock_guard lock(mutex_);
  return channel_frames_;
}

std::string IpcClient::channel_output(std::uint64_t key) const {
  std::string out;
  for (const auto& frame : channel_frames()) {
    if (frame["channel"] != key) continue;
    const Json& message = frame["message"];
    if (message.value("event", "") != "output") continue;
    out += base64_decode(message["data"].value("dataBase64", "")).value_or("");
  }
  return out;
}

// Searches the joined output at each poll, so text split across two pushes is still found.
bool IpcClient::wait_for_output(std::uint64_t key, const std::string& text,
                                std::chrono::milliseconds timeout) const {
  return testing::wait_until(
      [&] { return channel_output(key).find(text) != std::string::npos; }, timeout);
}

bool IpcClient::wait_for_output_size(std::uint64_t key, std::size_t bytes,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Reads the running totals instead of decoding again. A channel with no output yet starts at 0,
  // and the entry this creates is covered by the lock.
  return arrived_.wait_for(lock, timeout, [&] { return output_sizes_[key] >= bytes; });
}

void IpcClient::close() {
  if (ended_) return;
  // Posted because the stream belongs to the reader thread, which may be using it now.
  net::post(io_->ioc, [this] {
    io_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  });
  // The pending read ends once the server answers the close.
  if (!testing::wait_until([&] { return ended_.load(); }, 2s)) drop();
}

// Closing the socket makes the pending read fail, and read_next then sets ended_.
void IpcClient::drop() {
  net::post(io_->ioc, [this] {
    beast::error_code ignored;
    beast::get_lowest_layer(io_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(io_->ws).socket().close(ignored);
  });
  testing::wait_until([&] { return ended_.load(); }, 2s);
}

}  // namespace corvanta::e2e
