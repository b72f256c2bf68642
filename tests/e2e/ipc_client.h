// A command-bridge client that talks to the real application over its /ipc
// WebSocket as the UI does: calls with replies, events, channel pushes and
// the app's questions. Frames are read on a thread of the client's own and
// kept until a test takes them, so waiting never loses one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace corvanta::e2e {

using namespace std::chrono_literals;

class IpcClient {
 public:
  /// Opens /ipc on 127.0.0.1:`port` with `cookie` ("name=value"), the page
  /// key and the UI's own origin; throws when the upgrade is refused.
  IpcClient(std::uint16_t port, const std::string& cookie, const std::string& key);
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  /// Sends {"id","cmd","args"} and returns the reply frame, or null at the deadline.
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = 30s);
  /// The result of a call that must succeed; a failed call fails the test.
  Json ok(const std::string& cmd, const Json& args = Json::object());
  /// The error text of a call that must fail; a success fails the test.
  std::string error(const std::string& cmd, const Json& args = Json::object());

  /// Takes the first event frame named `event` whose payload satisfies
  /// `match`, waiting up to `timeout`; returns its payload.
  std::optional<Json> take_event(const std::string& event,
                                 const std::function<bool(const Json&)>& match = {},
                                 std::chrono::milliseconds timeout = 15s);
  /// Takes the next question the app asks ({"request":R,...}).
  std::optional<Json> take_request(std::chrono::milliseconds timeout = 15s);
  /// Answers question `request` with `result`.
  void respond(const Json& request, const Json& result);

  /// The bytes of every "output" message pushed on channel `key` so far, in order.
  std::string channel_output(std::uint64_t key) const;
  /// Waits until the output on channel `key` contains `text`.
  bool wait_for_output(std::uint64_t key, const std::string& text,
                       std::chrono::milliseconds timeout = 15s) const;
  /// Waits until the output pushed on channel `key` reaches `bytes`; false
  /// at the deadline.
  bool wait_for_output_size(std::uint64_t key, std::size_t bytes,
                            std::chrono::milliseconds timeout = 15s);
  /// Every frame received so far that pushed on a channel, taken or not.
  std::vector<Json> channel_frames() const;

  /// Sends a raw text frame.
  void send_text(const std::string& text);
  /// A closing handshake; waits briefly for the server's answer.
  void close();
  /// Drops the TCP connection without a closing handshake.
  void drop();
  /// The server ended the connection.
  bool ended() const { return ended_.load(); }

 private:
  struct Io;
  Json take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout);
  void received(Json frame);
  void read_next();  // on the reader thread

  std::unique_ptr<Io> io_;
  std::thread reader_;
  std::atomic<std::uint64_t> next_id_{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Json> pending_;          // not yet taken
  std::vector<Json> channel_frames_;  // every channel push, for output checks
  std::map<std::uint64_t, std::size_t> output_sizes_;  // bytes of output per channel
};

}  // namespace corvanta::e2e
