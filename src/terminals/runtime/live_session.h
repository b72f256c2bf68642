// One running terminal of this application run.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "terminals/runtime/output_ring.h"

namespace corvanta {

/// A session's scrollback and the sequence number of its newest chunk.
struct SessionOutput {
  std::mutex lock;
  OutputRing ring;
  std::uint64_t sequence = 0;
};

class LiveSession {
 public:
  std::string terminal_id;
  std::string instance_id;  // background handlers act only while this matches
  SessionOutput output;
};

}  // namespace corvanta
