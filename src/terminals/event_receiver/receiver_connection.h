// One connection to the event receiver: a request, its answer, a close.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta::event_receiver_detail {

namespace net = boost::asio;

struct ReceiverContext {
  std::shared_ptr<TerminalRuntime> runtime;
  std::shared_ptr<ProviderQuestions> questions;
  net::thread_pool::executor_type workers;  // runs the checks and the tables
  std::chrono::milliseconds request_read_timeout;  // header and body, before the token is checked
};

/// Serves `socket` (on a strand of the receiver's io_context) until its one
/// request is answered; `ticket` is released when the connection is gone.
void serve_connection(net::ip::tcp::socket socket, std::shared_ptr<const ReceiverContext> context,
                      std::shared_ptr<void> ticket);

/// "application/json", "application/json; charset=utf-8", or any
/// "application/...+json", in any case.
bool is_json_content_type(std::string_view value);

}  // namespace corvanta::event_receiver_detail
