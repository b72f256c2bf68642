/*
 * Splits a URL into parts the way browsers read it, so that host checks elsewhere judge the host a
 * browser would reach. parse_web_url strips the input, finds the scheme and branches: http-like
 * schemes go to the lenient hand-written parser, while file and the rest go through Boost.URL's
 * strict grammar. In the lenient branch hosts are decoded, lower-cased and, when numeric,
 * rewritten as dotted IPv4, so different spellings of one host compare equal. Paths, queries and
 * fragments are percent-encoded, and dot segments are removed. Input that cannot be read gives
 * nullopt, not a partial result.
 */
#include "account/web_url.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace corvanta {
namespace {

// "file" belongs to this set, but parse_web_url excludes it from the http-like branch.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// These helpers cover ASCII only, do not depend on the locale, and accept negative char values,
// which the <cctype> functions do not.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Browsers drop leading and trailing C0 controls and spaces, and every tab
// and line break inside.
std::string strip_input(std::string_view text) {
  // The unsigned casts matter where char is signed: bytes from 0x80 up would otherwise be negative
  // and be trimmed as controls.
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Position of the ':' that ends a valid scheme.
std::optional<std::size_t> scheme_end(std::string_view s) {
  // A scheme starts with a letter, so "1http:" has none. "localhost:3000" does have one:
  // "localhost".
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Percent-encodes what RFC 3986 refuses in a component, as a browser would;
// valid escapes stay as they are.
std::string encode_component(std::string_view text, std::string_view extra_allowed) {
  static constexpr std::string_view kAllowed =
      "-._~!$&'()*+,;=";  // unreserved punctuation and sub-delims
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // For a valid escape only the "%" needs this test, as its two digits pass as ordinary
    // characters. "a b%41%" becomes "a%20b%41%25".
    bool escape_ok = c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    if (escape_ok || is_alpha(c) || is_digit(c) || kAllowed.find(c) != std::string_view::npos ||
        extra_allowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Room for "%", two digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  // The shortest spelling is ".." with two characters, the longest "%2e%2e" with six.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes dot segments the way browsers do for http-like URLs.
std::string normalize_special_path(std::string_view path) {
  if (path.empty()) return "/";
  // The result gets a "/" before each piece, so the leading one is dropped here to avoid an empty
  // first piece.
  if (path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The views point into the caller's path, which must stay alive until the result is built.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    bool last = i + 1 == pieces.size();
    if (is_double_dot(pieces[i])) {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty piece that keeps the trailing slash: "/a/b/.."
      // becomes "/a/".
      if (last) out.emplace_back();
    } else if (is_single_dot(pieces[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(pieces[i]);
    }
  }
  std::string result;
  for (auto piece : out) {
    result += '/';
    result += piece;
  }
  return result.empty() ? "/" : result;
}

// One part of a numeric IPv4 host: decimal, octal with a leading 0, or
// hexadecimal with 0x. Values saturate above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" with no digits after it reads as 0, since the loop below then has nothing to add. A lone
  // "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part, so "08" is refused.
    if (digit >= radix) return std::nullopt;
    // The cap keeps long inputs from overflowing 64 bits, yet lies above the largest limit
    // parse_ipv4_host compares with (2^32), so a capped value is still refused.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is dropped, so "host." has the single part "host". At least one part remains,
  // which lets callers use back() without a check.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A domain whose last label is a number is read as an IPv4 address.
bool ends_in_number(std::string_view host) {
  std::string_view last = split_dots(host).back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  // The plain digit test is needed besides the parse: "09" is not valid octal, but it must still
  // count as a number so that parse_ipv4_host refuses it instead of it passing as a name.
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the others leave: the limit is 2^8 with four parts, 2^24 with
  // two. "127.1" therefore gives 127 * 2^24 + 1, written as 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
         "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// "%" is in the list, so a host that still holds an escape after one decoding is refused: "%2541"
// decodes to "%41" and fails.
bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// A percent-decoded domain of an http-like URL, lower-cased, or its IPv4
// address when it ends in a number.
std::optional<std::string> parse_domain_host(std::string_view decoded) {
  std::string host;
  for (char c : decoded) {
    // There is no conversion of international names; they have to arrive in their ASCII "xn--"
    // form.
    if (static_cast<unsigned char>(c) >= 0x80 || is_forbidden_domain_char(c)) return std::nullopt;
    host += lower(c);
  }
  if (host.empty()) return std::nullopt;
  if (ends_in_number(host)) return parse_ipv4_host(host);
  return host;
}

// Lower-case hexadecimal pieces with the first longest run of two or more
// zero pieces compressed, in brackets.
std::string serialize_ipv6(const boost::urls::ipv6_address& address) {
  auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int compress = -1;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // first of equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && pieces[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = static_cast<int>(i);
    }
    i += run == 0 ? 1 : run;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // Past the start, the previous piece has already written one colon. Pieces 1,0,0,2,0,0,0,3
      // give "[1:0:0:2::3]"; seven zeros and a 1 give "[::1]".
      out += i == 0 ? "::" : ":";
      // Moves to the last piece of the run; the loop's increment then steps past it.
      i += static_cast<int>(best) - 1;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", pieces[static_cast<std::size_t>(i)]);
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value far from overflow however long the text is. Leading
    // zeros are accepted, so "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Browsers' percent-decoding: "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      // Both digits were checked above, so stoi cannot throw. Decoded output is not scanned again.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An http-like URL after its "scheme:", read as browsers do: any run of
// slashes or back slashes before the authority, the last "@" ending the
// credentials, back slashes in the path taken as slashes. The strict RFC
// grammar of Boost.URL reads some of these differently, so only IPv6
// literals are left to it.
std::optional<WebUrl> parse_http_like(std::string scheme, std::string_view rest) {
  // "http:host", "http:/host" and "http:\\host" all lead to the same host.
  std::size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == '/' || rest[skip] == '\\')) ++skip;
  rest.remove_prefix(skip);
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  WebUrl url;
  url.scheme = std::move(scheme);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    url.username = encode_component(userinfo.substr(0, colon), "");
    // A colon alone sets an empty password, which callers can tell from none at all.
    if (colon != std::string_view::npos) {
      url.password = encode_component(userinfo.substr(colon + 1), ":");
    }
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text = authority, port_text;
  bool has_port = false;
  // Bracketed hosts need their own branch because the first ":" would fall inside the address.
  // After "]" only a port may follow.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto address = boost::urls::parse_ipv6_address(authority.substr(1, close - 1));
    if (!address) return std::nullopt;
    url.host = serialize_ipv6(*address);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    has_port = !after.empty();
    if (has_port) port_text = after.substr(1);
  } else {
    auto colon = authority.find(':');
    has_port = colon != std::string_view::npos;
    if (has_port) port_text = authority.substr(colon + 1);
    host_text = authority.substr(0, colon);
    // Decoding comes before the host checks, so "%6cocalhost" is judged as "localhost".
    auto host = parse_domain_host(percent_decode(host_text));
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }
  if (has_port && !port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    if (*port != default_port(url.scheme)) url.port = port;
  }

  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "/p#a?b" has no query.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    url.fragment = encode_component(tail.substr(hash + 1), ":@/?");
    tail = tail.substr(0, hash);
  }
  if (auto mark = tail.find('?'); mark != std::string_view::npos) {
    url.query = encode_component(tail.substr(mark + 1), ":@/?");
    tail = tail.substr(0, mark);
  }
  // Back slashes turn into slashes only now, with query and fragment removed, so those parts keep
  // theirs as "%5C".
  std::string path(tail);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  url.path = normalize_special_path(encode_component(path, ":@/"));
  return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  std::string input = strip_input(text);
  auto colon = scheme_end(input);
  if (!colon) return std::nullopt;
  std::string scheme;
  for (char c : std::string_view(input).substr(0, *colon)) scheme += lower(c);
  if (is_special(scheme) && scheme != "file") {
    return parse_http_like(std::move(scheme), std::string_view(input).substr(*colon + 1));
  }

  // file and other schemes: never allowed, read strictly.
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return std::nullopt;
  // The view refers to `input`, a local, so each part is copied into a string before the return.
  const boost::urls::url_view& url = *parsed;
  WebUrl out;
  out.scheme = scheme;
  out.username = std::string(url.encoded_user());
  if (url.has_password()) out.password = std::string(url.encoded_password());
  if (url.has_authority() && !url.encoded_host().empty()) {
    if (scheme != "file") {
      out.host = std::string(url.encoded_host());
    } else if (auto host = parse_domain_host(url.host()); !host) {
      return std::nullopt;
    } else if (*host != "localhost") {  // file://localhost/ has no host
      out.host = std::move(*host);
    }
  }
  out.path = scheme == "file" ? normalize_special_path(url.encoded_path())
                              : std::string(url.encoded_path());
  if (url.has_query()) out.query = std::string(url.encoded_query());
  if (url.has_fragment()) out.fragment = std::string(url.encoded_fragment());
  return out;
}

}  // namespace corvanta
