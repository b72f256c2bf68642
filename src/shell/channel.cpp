#include "shell/channel.h"

#include "shell/client_link.h"

namespace corvanta::shell {

Channel::Channel(std::shared_ptr<detail::ClientLink> link, std::uint64_t key)
    : link_(std::move(link)), key_(key) {}

bool Channel::push(const Json& message) const {
  if (!link_ || !link_->open()) return false;
  Json frame = Json::object();
  frame["channel"] = key_;
  frame["message"] = message;
  return link_->send(json_compact(frame));
}

std::uint64_t Channel::connection_id() const { return link_ ? link_->id() : 0; }

}  // namespace corvanta::shell
