#include "shell/content_security_policy.h"

namespace corvanta::shell {

std::string content_security_policy(std::uint16_t port) {
  const std::string production = CORVANTA_PRODUCTION_DOMAIN;
  const std::string preview = CORVANTA_PREVIEW_DOMAIN;
  const std::string bridge_port = std::to_string(port);
  std::string policy;
  policy += "default-src 'self'; ";
  policy += "script-src 'self'; ";
  policy += "style-src 'self' 'unsafe-inline'; ";
  policy += "img-src 'self' data: https: http://localhost:* http://127.0.0.1:*; ";
  policy += "font-src 'self' data:; ";
  // Named as well as 'self': not every engine lets 'self' cover ws:. The
  // update download origin is not here: the app downloads, not the page.
  policy += "connect-src 'self' ws://127.0.0.1:" + bridge_port + " ws://localhost:" + bridge_port;
  policy += " https://" + production + " https://*." + production + " https://*." + preview;
  policy += " http://localhost:* http://127.0.0.1:*; ";
  policy += "object-src 'none'; ";
  policy += "base-uri 'none'; ";
  policy += "form-action 'self'; ";
  policy += "frame-ancestors 'none'";
  return policy;
}

}  // namespace corvanta::shell
