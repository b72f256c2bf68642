/*
 * Tracks running invokes in a map: the first start of an id creates its entry, repeats add their
 * replies, and finish removes the entry and answers them.
 */
#include "device_link/invokes_in_flight.h"

#include <utility>

namespace corvanta::device_link {

bool InvokesInFlight::start(const std::string& id, Reply reply) {
  auto [found, fresh] = running_.try_emplace(id);
  // The first caller's own reply is dropped; it answers for itself.
  if (!fresh) found->second.push_back(std::move(reply));
  return fresh;
}

void InvokesInFlight::finish(const std::string& id, const Json& result) {
  auto found = running_.find(id);
  if (found == running_.end()) return;
  // The entry is gone before any reply runs, so a reply may call start or finish again.
  std::vector<Reply> waiting = std::move(found->second);
  running_.erase(found);
  for (auto& reply : waiting) reply(result);
}

}  // namespace corvanta::device_link
