// The loopback HTTP server of the UI and its WebSocket command bridge.
// Internal to the shell: this header brings in Asio and Beast.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/result.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "shell/shell.h"
#include "shell/ui_access.h"

namespace corvanta::shell::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

/// Lets other threads post work to the main loop until the shell shuts
/// down, after which posting is refused instead of touching a dead loop.
class LoopGuard {
 public:
  template <class Executor, class Task>
  bool post(const Executor& executor, Task&& task) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    net::post(executor, std::forward<Task>(task));
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
};

/// What every connection of the UI server shares.
struct ServerContext {
  net::io_context::executor_type loop;
  std::shared_ptr<UiAccess> access;
  std::string content_security_policy;
  std::span<const EmbeddedAsset> assets;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<LoopGuard> guard;
  UiServerLimits limits;
};

// Limits of the UI server.
inline constexpr std::size_t request_header_limit = 64 * 1024;  // other sites' cookies for 127.0.0.1 arrive too
inline constexpr std::size_t request_body_limit = 64 * 1024;
inline constexpr std::size_t message_size_limit = 16 * 1024 * 1024;
inline constexpr std::size_t outgoing_queue_limit = 64 * 1024 * 1024;  // bytes; a client this far behind is dropped
// Bytes queued for one client above which its terminal output frames are
// dropped (the page catches up from the snapshot), until the queue drains
// below the low mark. Other frames are always queued.
inline constexpr std::size_t output_high_watermark = 1024 * 1024;
inline constexpr std::size_t output_low_watermark = 256 * 1024;

/// A listening TCP socket on 127.0.0.1, close-on-exec: on `preferred` when
/// that port is free, else on a port chosen by the operating system (also
/// when `preferred` is 0). Returns the descriptor and fills `port`.
Result<int> bind_loopback_listener(std::uint16_t preferred, std::uint16_t* port);

/// Accepts connections on `listener_fd` (taking ownership) and serves them
/// until the io_context stops. Fails with the listener's error.
Status serve_ui(net::io_context& ioc, int listener_fd, std::shared_ptr<const ServerContext> context);

/// Takes over an HTTP connection whose upgrade request passed the checks;
/// `ticket` is its slot in the listener's connection cap.
void start_ipc_session(beast::tcp_stream stream, http::request<http::string_body> request,
                       std::shared_ptr<const ServerContext> context, std::shared_ptr<void> ticket);

}  // namespace corvanta::shell::detail
