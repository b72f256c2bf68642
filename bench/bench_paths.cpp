// Where the build put the executable and the stand-in agent. Only this file
// is compiled with the build's paths, so the benchmarks' other objects are
// the same in every checkout and come from the compiler cache.
#include "bench_support.h"

namespace corvanta::bench {

std::string corvanta_executable() { return CORVANTA_EXECUTABLE; }
std::string bench_agent() { return BENCH_AGENT; }

}  // namespace corvanta::bench
