// Binding a verified account to the terminal runtime, and clearing it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "account/session_verifier.h"
#include "common/result.h"
#include "shell/shell.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

/// Registers terminal_bind_principal {apiBaseUrl, accessToken} -> {scopeId,
/// userId} and terminal_clear_principal -> null on the blocking worker pool.
/// Both first call `stop_device_link` (the Device Link drops its own
/// principal and connection).
void register_principal_commands(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime,
                                 std::function<void()> stop_device_link);

/// terminal_bind_principal's work: stops the Device Link, checks that
/// terminals are enabled, verifies the session and binds its scope under
/// the principal lock. `test` is for tests only.
Result<TerminalPrincipal> bind_terminal_principal(TerminalRuntime& runtime,
                                                  std::string_view api_base_url,
                                                  std::string_view access_token,
                                                  const std::function<void()>& stop_device_link,
                                                  const TlsTestTrust& test = {});

/// terminal_clear_principal's work: stops the Device Link, checks that
/// terminals are enabled and unbinds the principal under the principal lock.
Status clear_terminal_principal(TerminalRuntime& runtime,
                                const std::function<void()>& stop_device_link);

}  // namespace corvanta
