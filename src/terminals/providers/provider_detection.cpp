/*
 * Checks the agent CLIs in parallel and gathers the results in a fixed order.
 * detect_provider_infos starts one thread per entry of detected_providers, each running detect_one
 * and writing to its own Worker slot, so no lock is needed. The slots are read after the joins,
 * and one failed worker fails the whole detection.
 */
#include "terminals/providers/provider_detection.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "terminals/providers/exact_resume_probe.h"
#include "terminals/providers/find_executable.h"

namespace corvanta {
namespace {

ProviderInfo detect_one(TerminalProvider provider, const std::string& search_path,
                        bool own_executable_ok) {
  ProviderInfo info;
  info.provider = provider;
  info.installed = find_executable(provider_executable(provider), search_path);
  // Leaves the other two flags false and spares the probe for a CLI that isn't there.
  if (!info.installed) return info;
  info.supports_exact_resume = probe_exact_resume(provider, search_path);
  info.event_bridge_ready = provider != TerminalProvider::shell && own_executable_ok;
  return info;
}

// An empty result after the join means that the worker threw or never ran.
struct Worker {
  std::optional<ProviderInfo> result;
  std::thread thread;
};

}  // namespace

const std::vector<TerminalProvider>& detected_providers() {
  static const std::vector<TerminalProvider> providers{
      TerminalProvider::claude_code, TerminalProvider::codex, TerminalProvider::cursor,
      TerminalProvider::kimi_code};
  return providers;
}

Result<std::vector<ProviderInfo>> detect_provider_infos(std::string_view search_path,
                                                        bool own_executable_resolvable) {
  const auto& providers = detected_providers();
  // Sized once up front: the threads hold references to their slots, which a growing vector would
  // move.
  std::vector<Worker> workers(providers.size());
  bool started_all = true;
  for (std::size_t i = 0; i < providers.size() && started_all; ++i) {
    Worker& worker = workers[i];
    try {
      worker.thread = std::thread([&worker, provider = providers[i],
                                   path = std::string(search_path), own_executable_resolvable] {
        // An exception that left the thread function would terminate the process, so it is turned
        // into an empty result.
        try {
          worker.result = detect_one(provider, path, own_executable_resolvable);
        } catch (...) {
          worker.result.reset();
        }
      });
    } catch (const std::exception&) {
      started_all = false;
    }
  }

  // Every started worker is joined, even after a failure, so none outlives
  // the results it writes into.
  for (auto& worker : workers) {
    // A slot whose thread never started is not joinable, and calling join on it would throw.
    if (worker.thread.joinable()) worker.thread.join();
  }
  std::vector<ProviderInfo> infos;
  for (auto& worker : workers) {
    if (!started_all || !worker.result) return fail("terminal provider detection worker failed");
    infos.push_back(*worker.result);
  }
  return infos;
}

bool own_executable_resolvable() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long path without reporting it, so a completely filled buffer counts as
  // failure: 4095 bytes pass, 4096 don't.
  return n > 0 && static_cast<std::size_t>(n) < sizeof buffer;
}

}  // namespace corvanta
