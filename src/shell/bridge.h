// The command bridge without its transport: command table, connected
// clients, dispatch of client frames, events and questions to the UI.
// Internal to the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/client_link.h"
#include "shell/command.h"

namespace corvanta::shell::detail {

class Bridge {
 public:
  struct Hooks {
    std::function<void(std::function<void()>)> run_blocking;  // on the worker pool
    std::function<bool()> on_main_thread;
  };

  explicit Bridge(Hooks hooks);

  /// Adds `command`, replacing one of the same name.
  void add_command(Command command);

  // Called by the transport on the main thread.
  void connected(std::shared_ptr<ClientLink> link);
  void disconnected(const std::shared_ptr<ClientLink>& link);
  /// One text frame from `link`: a command call or an answer to a question.
  void on_text(const std::shared_ptr<ClientLink>& link, std::string_view text);

  // Any thread.
  void emit(std::string_view event, const Json& payload);
  /// Sends {"request":R,...request} to the client of `connection` (0: the
  /// newest connected client) and waits for its {"response":R,"result":X}.
  /// nullopt when that client is not connected, goes away, the shell shuts
  /// down, or when called on the main thread (which would wait on itself).
  std::optional<Json> ask(const Json& request, std::uint64_t connection = 0);
  /// Sends {"request":R,...request} to every client without waiting.
  void notify(const Json& request);
  std::size_t client_count() const;
  std::vector<std::uint64_t> client_connections() const;

  /// Shutdown: unanswered questions get nullopt; nothing more is sent.
  void close();

 private:
  struct Question {
    std::uint64_t connection;
    std::promise<std::optional<Json>> answer;
  };

  std::shared_ptr<const Command> find(const std::string& name) const;
  void dispatch(const std::shared_ptr<ClientLink>& link, const Json& id, const Json& frame);
  void answer(const std::shared_ptr<ClientLink>& link, const Json& frame);
  std::vector<std::shared_ptr<ClientLink>> open_links() const;
  Json request_frame(std::uint64_t request, const Json& body) const;

  Hooks hooks_;
  mutable std::mutex commands_mutex_;
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> commands_;

  mutable std::mutex mutex_;  // links_, questions_, next_request_, closed_
  std::vector<std::shared_ptr<ClientLink>> links_;  // in connection order
  std::map<std::uint64_t, Question> questions_;
  std::uint64_t next_request_ = 0;
  bool closed_ = false;
};

}  // namespace corvanta::shell::detail
