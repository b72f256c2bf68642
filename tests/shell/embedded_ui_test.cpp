// The user interface compiled into the executable: every file its page
// loads is there, and the page runs under the content security policy
// (scripts only from its own files, no inline scripts or handlers).
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shell/embedded_assets.h"

namespace corvanta::shell {
namespace {

// A path that is not embedded and an asset without bytes both give an empty string; code that must
// tell them apart asks find_asset itself.
std::string embedded_text(std::string_view path) {
  const auto* asset = find_asset(embedded_assets(), path);
  return asset ? std::string(asset->bytes) : std::string();
}

// Searching backwards from position 0 can match only at the very start, so "docs/http:x" stays
// local while "//host/x.js" and "#top" do not.
bool is_local(const std::string& reference) {
  for (const char* outside : {"http:", "https:", "data:", "mailto:", "//", "#"}) {
    if (reference.rfind(outside, 0) == 0) return false;
  }
  return true;
}

// The request path of `reference` as written in the asset at `from`
// ("/" + its path), without query or fragment.
std::string resolve(const std::string& from, std::string reference) {
  reference = reference.substr(0, reference.find_first_of("?#"));
  // A rooted reference ignores the asset it stands in. Otherwise the base is that asset's
  // directory: "/assets/main.js" gives "/assets", and "/index.html" gives an empty base.
  std::string base = reference.front() == '/' ? "" : from.substr(0, from.rfind('/'));
  std::vector<std::string> parts;
  // Base and reference feed the same list of segments, so a ".." in the reference can take away a
  // directory of the base: "../lib/x.js" in "/assets/main.js" goes from [assets] to [] to [lib,
  // x.js], which is "/lib/x.js".
  auto add = [&](const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(start, end - start);
      if (part == "..") {
        // At the root there is nothing left to remove, and a surplus ".." is dropped, as in URLs.
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      // For the last segment `end` is the path's size, so this steps past it and ends the loop.
      start = end + 1;
    }
  };
  add(base);
  add(reference);
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

// The iterator points into `text`, while the results are copies, so a caller may pass a temporary
// string.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern, int group) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    found.push_back((*it)[group].str());
  }
  return found;
}

TEST(EmbeddedUi, EveryFileThePageLoadsIsEmbedded) {
  const std::string page = embedded_text("/");
  ASSERT_FALSE(page.empty()) << "no index.html is embedded";

  std::vector<std::string> missing;
  const std::regex attribute(R"#(\b(?:src|href)\s*=\s*"([^"]+)")#");
  std::vector<std::string> scripts;
  for (const auto& reference : matches(page, attribute, 1)) {
    if (!is_local(reference)) continue;
    std::string path = resolve("/index.html", reference);
    if (find_asset(embedded_assets(), path) == nullptr) missing.push_back(path);
  }
  // Static imports between the page's own modules.
  const std::regex import_from(R"#(\b(?:import|from)\s*["'](\.\.?/[^"']+)["'])#");
  // The pattern takes relative specifiers in either kind of quotes, such as from "./a.js"; package
  // names and import(...) calls do not match.
  for (const auto& asset : embedded_assets()) {
    if (!asset.path.ends_with(".js")) continue;
    // Asset paths are stored without the leading slash that `resolve` expects.
    const std::string from = "/" + std::string(asset.path);
    for (const auto& reference : matches(std::string(asset.bytes), import_from, 1)) {
      std::string path = resolve(from, reference);
      if (find_asset(embedded_assets(), path) == nullptr) missing.push_back(from + " -> " + path);
    }
  }
  EXPECT_TRUE(missing.empty()) << "not embedded: " << ::testing::PrintToString(missing);
}

TEST(EmbeddedUi, TheTerminalViewShipsWithThePage) {
  bool has_terminal = false;
  bool has_styles = false;
  for (const auto& asset : embedded_assets()) {
    if (asset.path.ends_with(".js") && asset.bytes.find("xterm") != std::string_view::npos) {
      has_terminal = true;
      EXPECT_EQ(asset.content_type, "text/javascript; charset=utf-8") << asset.path;
    }
    if (asset.path.ends_with(".css") && asset.bytes.find(".xterm") != std::string_view::npos) {
      has_styles = true;
    }
  }
  EXPECT_TRUE(has_terminal) << "no script of the page carries xterm.js";
  EXPECT_TRUE(has_styles) << "no style sheet of the page carries xterm.js's styles";
}

TEST(EmbeddedUi, HasNoInlineScriptsOrHandlers) {
  for (const auto& asset : embedded_assets()) {
    if (!asset.path.ends_with(".html")) continue;
    const std::string html(asset.bytes);
    const std::regex script_tag(R"#(<script\b([^>]*)>)#", std::regex::icase);
    for (const auto& attributes : matches(html, script_tag, 1)) {
      // A bare <script> tag yields an empty attribute text, which has no src= and so fails here.
      EXPECT_NE(attributes.find("src="), std::string::npos)
          << asset.path << ": inline <script" << attributes << ">";
    }
    // [^>]* keeps the match inside one tag, and the required space before "on" spares names that
    // merely contain it, such as data-on=.
    const std::regex handler(R"#(<[^>]*\son[a-z]+\s*=)#", std::regex::icase);
    EXPECT_FALSE(std::regex_search(html, handler)) << asset.path << ": inline event handler";
  }
}

}  // namespace
}  // namespace corvanta::shell
