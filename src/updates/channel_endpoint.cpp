/*
 * Turns a download base and a channel name into an update URL template, then fills that template
 * for one request. channel_update_endpoint refuses a bad channel before it looks at the base, and
 * judges scheme and host on the parsed base, not on the raw text. The template is rebuilt from the
 * same parsed parts. fill_update_endpoint makes no checks of its own, so it expects a template
 * that has passed them.
 */
#include "updates/channel_endpoint.h"

#include "account/web_url.h"

namespace corvanta {
namespace {

constexpr std::size_t kMaxChannelChars = 40;

bool valid_channel(std::string_view channel) {
  if (channel.empty() || channel.size() > kMaxChannelChars) return false;
  for (char c : channel) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool has_scheme(std::string_view text) {
  // Only the part before the first colon counts: "localhost:8080" has a scheme here,
  // "example.com/dl" has none.
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : text.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Why a text is not an absolute URL, in the words URL parsers use.
std::string parse_failure(std::string_view text) {
  return has_scheme(text) ? "invalid URL" : "relative URL without a base";
}

std::string serialize(const WebUrl& url) {
  std::string text = url.scheme + ":";
  if (url.host) {
    text += "//";
    // A password without a user name still needs the "@", giving ":password@host".
    if (!url.username.empty() || url.password) {
      text += url.username;
      if (url.password) text += ":" + *url.password;
      text += "@";
    }
    text += *url.host;
    if (url.port) text += ":" + std::to_string(*url.port);
  }
  text += url.path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

bool host_allowed(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // With the domain "example.com" (11 characters), "dl.example.com" has its dot at 14 - 11 - 1 = 2
  // and passes, while "notexample.com" has a "t" there and fails.
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that contains its own placeholder
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<std::string> channel_update_endpoint(std::string_view base_url, std::string_view channel,
                                            std::string_view production_domain) {
  if (!valid_channel(channel)) return fail("invalid channel name: " + std::string(channel));
  auto base = parse_web_url(base_url);
  if (!base) return fail("invalid download base: " + parse_failure(base_url));
  if (!base->host || base->host->empty()) return fail("download base has no host");
  if (base->scheme != "https" || !host_allowed(*base->host, production_domain)) {
    return fail("download base not allowed: " + std::string(base_url));
  }

  std::string text = serialize(*base);
  while (text.ends_with('/')) text.pop_back();
  text += "/update/" + std::string(channel) + "/{{target}}/{{arch}}/{{current_version}}";
  // The parse is only a test. The text itself is returned, with the literal braces that
  // fill_update_endpoint looks for.
  if (!parse_web_url(text)) return fail("invalid update endpoint: " + parse_failure(text));
  return text;
}

std::string fill_update_endpoint(std::string_view endpoint, std::string_view target,
                                 std::string_view arch, std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

}  // namespace corvanta
