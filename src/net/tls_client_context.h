// The TLS client context the app's clients connect with: TLS 1.2 or later,
// the system trust store and, in tests, an extra certificate authority.
// Peer and host name checks are set per connection by its user.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "common/result.h"
#include "net/tls_test_trust.h"

namespace corvanta {

/// Fails with "could not create the TLS context: {reason}", "could not
/// load the system trust store: {reason}" or "could not load the
/// certificate authority file: {reason}".
Result<std::unique_ptr<boost::asio::ssl::context>> make_tls_client_context(
    const TlsTestTrust& test);

}  // namespace corvanta
