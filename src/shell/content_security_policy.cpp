#include "shell/content_security_policy.h"

namespace corvanta::shell {

std::string content_security_policy(std::uint16_t port) {
  const std::string production = CORVANTA_PRODUCTION_DOMAIN;
  const std::string preview = CORVANTA_PREVIEW_DOMAIN;
  const std::string bridge = "127.0.0.1:" + std::to_string(port);
  std::string policy;
  policy += "default-src 'self'; ";
  policy += "script-src 'self'; ";
  policy += "style-src 'self' 'unsafe-inline'; ";
  policy += "img-src 'self' data: https: http://localhost:* http://127.0.0.1:*; ";
  policy += "font-src 'self' data:; ";
  policy += "connect-src 'self' http://" + bridge + " ws://" + bridge;
  policy += " https://" + production + " https://*." + production;
  policy += " https://*." + preview;
  policy += " wss://*." + production;
  policy += " " CORVANTA_UPDATE_DOWNLOAD_BASE;
  policy += " http://localhost:* http://127.0.0.1:* ws://localhost:*; ";
  policy += "frame-ancestors 'none'";
  return policy;
}

}  // namespace corvanta::shell
