// What a test may add to the trust of the app's TLS clients (the HTTP
// client and the Device Link's socket), so that it can serve HTTPS for an
// allowlisted host name with its own certificate authority. Release builds
// leave it empty.
#pragma once

#include <map>
#include <string>

namespace corvanta {

struct TlsTestTrust {
  std::string extra_ca_file;                          // PEM, trusted besides the system store
  std::map<std::string, std::string> host_addresses;  // host name -> IP address to connect to
};

}  // namespace corvanta
