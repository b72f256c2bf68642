/*
 * Wraps a message with the channel's key and hands the text to the client link it shares ownership
 * of. Both pushes check the link first, which spares building a frame for a closed one.
 */
#include "shell/channel.h"

#include "shell/client_link.h"

namespace corvanta::shell {

Channel::Channel(std::shared_ptr<detail::ClientLink> link, std::uint64_t key)
    : link_(std::move(link)), key_(key) {}

namespace {

std::string channel_frame(std::uint64_t key, const Json& message) {
  Json frame = Json::object();
  frame["channel"] = key;
  frame["message"] = message;
  return json_compact(frame);
}

}  // namespace

bool Channel::push(const Json& message) const {
  if (!link_ || !link_->open()) return false;
  return link_->send(channel_frame(key_, message));
}

bool Channel::push_output(const Json& message) const {
  if (!link_ || !link_->open()) return false;
  // The key goes along separately so the link can track dropped frames by channel.
  return link_->send_output(key_, channel_frame(key_, message));
}

std::uint64_t Channel::connection_id() const { return link_ ? link_->id() : 0; }

}  // namespace corvanta::shell
