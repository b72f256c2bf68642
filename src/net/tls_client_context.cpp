/*
 * Builds a TLS client context step by step and turns a failure to create it or to load its trusted
 * certificates into an error result.
 */
#include "net/tls_client_context.h"

#include <openssl/ssl.h>

#include <boost/system/system_error.hpp>

namespace corvanta {

namespace ssl = boost::asio::ssl;

Result<std::unique_ptr<ssl::context>> make_tls_client_context(const TlsTestTrust& test) {
  std::unique_ptr<ssl::context> context;
  // The constructor reports failure by throwing, while the loading calls below take an error code.
  try {
    context = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return fail("could not create the TLS context: " + e.code().message());
  }
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return fail("could not load the system trust store: " + ec.message());
  if (!test.extra_ca_file.empty()) {
    // Adds to the system store loaded above and does not replace it.
    context->load_verify_file(test.extra_ca_file, ec);
    if (ec) return fail("could not load the certificate authority file: " + ec.message());
  }
  return context;
}

}  // namespace corvanta
