/*
 * Carries JSON frames between connected clients and the app's commands, in both directions. An
 * incoming frame either answers a question the bridge asked or names a command, whose reply goes
 * back under the caller's id. A question waits on a future until an answer, a failed send, the
 * client's leaving or close() settles it; each of these removes the question under the same lock,
 * so its promise is set only once. Commands have a separate lock from links and questions.
 */
#include "shell/bridge.h"

#include <exception>

#include "shell/ipc_frame.h"

namespace corvanta::shell::detail {
namespace {

std::string reply_text(const Json& id, const Result<Json>& result) {
  Json frame = Json::object();
  frame["id"] = id;
  frame["ok"] = result.ok();
  if (result) {
    frame["result"] = *result;
  } else {
    frame["error"] = result.error();
  }
  return json_compact(frame);
}

// A throwing handler answers with the registrant's "worker failed" text.
Result<Json> run_guarded(const Command& command, const Json& args, const CallContext& context) {
  try {
    return command.run(args, context);
  } catch (const std::exception& e) {
    return fail(command.worker_failed(e.what()));
  } catch (...) {
    return fail(command.worker_failed("unknown error"));
  }
}

// The id is sent back unchanged for the client to match; a frame with a null, fractional or
// structured id is dropped.
bool readable_id(const Json& id) { return id.is_number_integer() || id.is_string(); }

}  // namespace

Bridge::Bridge(Hooks hooks) : hooks_(std::move(hooks)) {}

void Bridge::add_command(Command command) {
  std::lock_guard lock(commands_mutex_);
  auto name = command.name;
  // A later command of the same name replaces the earlier one, while calls under way keep theirs
  // alive through the shared pointer.
  commands_[name] = std::make_shared<const Command>(std::move(command));
}

std::shared_ptr<const Command> Bridge::find(const std::string& name) const {
  std::lock_guard lock(commands_mutex_);
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : found->second;
}

void Bridge::connected(std::shared_ptr<ClientLink> link) {
  std::lock_guard lock(mutex_);
  // close() does not go over the links again, so a late client is marked here and never listed.
  if (closed_) {
    link->mark_closed();
    return;
  }
  links_.push_back(std::move(link));
}

void Bridge::disconnected(const std::shared_ptr<ClientLink>& link) {
  link->mark_closed();
  std::lock_guard lock(mutex_);
  std::erase(links_, link);
  for (auto it = questions_.begin(); it != questions_.end();) {
    if (it->second.connection == link->id()) {
      // This client can no longer answer, so the waiting ask() is released with nothing.
      it->second.answer.set_value(std::nullopt);
      it = questions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Bridge::on_text(const std::shared_ptr<ClientLink>& link, std::string_view text) {
  auto decoded = decode_ipc_frame(text);
  if (!decoded.value) {
    // A call waits for its reply, so a frame with an id is always answered.
    if (decoded.id) link->send(reply_text(*decoded.id, fail(decoded.error)));
    return;
  }
  // Without an object there is no id to answer to.
  if (!decoded.value->is_object()) return;
  const Json& frame = *decoded.value;
  // Tested before the id, so a frame with both keys counts as an answer and starts no command.
  if (frame.contains("response")) {
    answer(link, frame);
    return;
  }
  auto id = frame.find("id");
  if (id == frame.end() || !readable_id(*id)) return;
  dispatch(link, *id, frame);
}

void Bridge::dispatch(const std::shared_ptr<ClientLink>& link, const Json& id, const Json& frame) {
  auto cmd = frame.find("cmd");
  if (cmd == frame.end() || !cmd->is_string()) {
    link->send(reply_text(id, fail("invalid request: `cmd` must be a string")));
    return;
  }
  const auto& name = cmd->get_ref<const std::string&>();
  auto command = find(name);
  // A command registered without the function its mode needs counts as not found, so the switch
  // below calls no empty function.
  if (!command || (command->mode == RunMode::async ? !command->run_async : !command->run)) {
    link->send(reply_text(id, fail("command " + name + " not found")));
    return;
  }
  Json args = frame.value("args", Json());
  CallContext context(name, link);
  // Holds copies of the link and the id, because a worker or an async handler may reply after
  // dispatch() has returned.
  auto send = [link, id](const Result<Json>& result) { link->send(reply_text(id, result)); };

  switch (command->mode) {
    case RunMode::direct:
      send(run_guarded(*command, args, context));
      break;
    case RunMode::blocking:
      hooks_.run_blocking([command, args = std::move(args), context = std::move(context), send] {
        send(run_guarded(*command, args, context));
      });
      break;
    case RunMode::async: {
      Reply reply([send](Result<Json> result) { send(result); });
      // A throw while the handler starts still becomes a reply; what fails later must be reported
      // through the reply object.
      try {
        command->run_async(args, context, reply);
      } catch (const std::exception& e) {
        reply(fail(command->worker_failed(e.what())));
      } catch (...) {
        reply(fail(command->worker_failed("unknown error")));
      }
      break;
    }
  }
}

void Bridge::answer(const std::shared_ptr<ClientLink>& link, const Json& frame) {
  const Json& request = frame["response"];
  if (!request.is_number_unsigned()) return;
  std::lock_guard lock(mutex_);
  auto found = questions_.find(request.get<std::uint64_t>());
  // Only the client that was asked may answer.
  if (found == questions_.end() || found->second.connection != link->id()) return;
  // An answer without a result becomes a JSON null, which differs from the empty optional that
  // means no answer came.
  found->second.answer.set_value(frame.value("result", Json()));
  questions_.erase(found);
}

// Returns a copy, so that callers send without holding the lock.
std::vector<std::shared_ptr<ClientLink>> Bridge::open_links() const {
  std::lock_guard lock(mutex_);
  return links_;
}

std::vector<std::uint64_t> Bridge::client_connections() const {
  std::vector<std::uint64_t> ids;
  for (const auto& link : open_links()) ids.push_back(link->id());
  return ids;
}

std::size_t Bridge::client_count() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

void Bridge::emit(std::string_view event, const Json& payload) {
  Json frame = Json::object();
  frame["event"] = event;
  frame["payload"] = payload;
  auto text = json_compact(frame);
  for (const auto& link : open_links()) link->send(text);
}

Json Bridge::request_frame(std::uint64_t request, const Json& body) const {
  Json frame = Json::object();
  frame["request"] = request;
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      // The number set above is what answer() looks up, so the body must not overwrite it: a body
      // with request 9, sent as number 4, goes out with 4.
      if (key != "request") frame[key] = value;
    }
  }
  return frame;
}

std::optional<Json> Bridge::ask(const Json& request, std::uint64_t connection) {
  // The wait below blocks its thread, so on the main thread the question is given up at once.
  if (hooks_.on_main_thread && hooks_.on_main_thread()) return std::nullopt;
  std::shared_ptr<ClientLink> target;
  std::uint64_t id = 0;
  std::future<std::optional<Json>> answer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    // Searches from the newest link. Connection 0 takes the latest open client, another value only
    // the client with that id.
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      if ((*it)->open() && (connection == 0 || (*it)->id() == connection)) {
        target = *it;
        break;
      }
    }
    if (!target) return std::nullopt;
    id = ++next_request_;
    auto& question = questions_[id];
    question.connection = target->id();
    // Taken under the lock, before anything can settle and erase the question.
    answer = question.answer.get_future();
  }
  // Sent outside the lock, which answer() needs. After a failed send the question is looked up
  // again, because disconnected() or close() may have settled it already.
  if (!target->send(json_compact(request_frame(id, request)))) {
    std::lock_guard lock(mutex_);
    auto found = questions_.find(id);
    if (found != questions_.end()) {
      found->second.answer.set_value(std::nullopt);
      questions_.erase(found);
    }
  }
  // Has no time limit of its own and relies on the question being settled.
  return answer.get();
}

void Bridge::notify(const Json& request) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Drawn from the same counter as questions but not stored, so a response to it matches no
    // waiting question and is dropped.
    id = ++next_request_;
  }
  auto text = json_compact(request_frame(id, request));
  for (const auto& link : open_links()) link->send(text);
}

void Bridge::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Releases each waiting ask(). The closed flag is set under the same lock, so no question can be
  // added after the clear.
  for (auto& [id, question] : questions_) question.answer.set_value(std::nullopt);
  questions_.clear();
  for (const auto& link : links_) link->mark_closed();
  links_.clear();
}

}  // namespace corvanta::shell::detail
