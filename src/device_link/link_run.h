// One link run: registration when needed, then one session after another
// with back-off, until its generation is superseded, the controller stops
// it or a terminal state is reached. Internal; lives on the link thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device_link/link_host.h"

namespace corvanta::device_link {

class LinkSession;

class LinkRun : public std::enable_shared_from_this<LinkRun> {
 public:
  LinkRun(LinkHost& host, boost::asio::any_io_executor executor, boost::asio::ssl::context& tls,
          std::uint64_t generation);

  boost::asio::awaitable<void> run();

  /// Wakes a back-off and ends a live session; the run then ends.
  void stop();

 private:
  bool current() const;
  /// Enters "offline" with `message`, sleeps the back-off of the attempt;
  /// false when the run is no longer current afterwards.
  boost::asio::awaitable<bool> back_off(const std::string& message);
  void enter(LinkState state, std::string_view message);

  LinkHost& host_;
  boost::asio::any_io_executor executor_;
  boost::asio::ssl::context& tls_;
  const std::uint64_t generation_;
  std::uint32_t attempt_ = 0;
  std::optional<std::string> device_id_;
  bool stopped_ = false;
  boost::asio::steady_timer sleep_;
  std::shared_ptr<LinkSession> session_;
};

}  // namespace corvanta::device_link
