/*
 * Reads an event's JSON to find the key that pairs it with a request and to judge whether a
 * message ends by asking something. Both go through trimmed_member, which treats absent,
 * non-string and blank members alike. The question test shortens the message, removes closed
 * fences, splits the rest into paragraphs and judges the last one that holds a question mark.
 */
#include "terminals/questions/question_rules.h"

#include <array>
#include <vector>

#include "common/text.h"

namespace corvanta {
namespace {

constexpr std::size_t kKeyChars = 200;
constexpr std::size_t kMessageChars = 16000;
constexpr std::string_view kFence = "```";

// The order is the order of preference: an event with both tool_use_id and request_id is keyed by
// the first.
constexpr std::array<const char*, 8> kKeyMembers{
    "tool_use_id",           "toolUseId",           "request_id",    "requestId",
    "permission_request_id", "permissionRequestId", "elicitation_id", "elicitationId"};

// A string member, trimmed; nullopt when absent, not a string or empty.
std::optional<std::string> trimmed_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Drops every fenced block that has a closing fence; an unclosed one stays.
std::string without_closed_fences(std::string text) {
  std::size_t open = text.find(kFence);
  while (open != std::string::npos) {
    std::size_t close = text.find(kFence, open + kFence.size());
    if (close == std::string::npos) break;
    // Both fences go with the block, so a closing fence is never taken for the next opening one.
    // For "a", a fence, "x?", a fence and "b", open is 1 and close is 6; erasing 6 + 3 - 1 = 8
    // characters leaves "ab".
    text.erase(open, close + kFence.size() - open);
    open = text.find(kFence, open);
  }
  return text;
}

// Paragraphs of trimmed, non-empty lines, each joined with line feeds.
std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> result;
  std::string current;
  auto finish = [&] {
    // Nothing is added while current is empty, so several blank lines in a row separate paragraphs
    // just as one does.
    if (!current.empty()) result.push_back(std::move(current));
    current.clear();
  };
  std::size_t start = 0;
  // The last line sets end to the text's size and start to one past it, which stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode_whitespace(text.substr(start, end - start));
    if (line.empty()) {
      finish();
    } else {
      if (!current.empty()) current += '\n';
      current += line;
    }
    start = end + 1;
  }
  finish();
  return result;
}

}  // namespace

std::optional<std::string> question_correlation_key(const Json& event) {
  for (const char* key : kKeyMembers) {
    if (auto value = trimmed_member(event, key)) return utf8_prefix(*value, kKeyChars);
  }
  return std::nullopt;
}

bool text_asks_question(std::string_view message) {
  // Cutting first bounds the scans below; a question mark beyond the cut is not seen.
  std::string text = utf8_prefix(message, kMessageChars);
  if (text.find('?') == std::string::npos) return false;
  text = without_closed_fences(std::move(text));

  const std::vector<std::string> split = paragraphs(text);
  // A view into split or text, both of which must stay unchanged while it is used.
  std::string_view asking;
  for (const std::string& paragraph : split) {
    if (paragraph.find('?') != std::string::npos) asking = paragraph;
  }
  // No paragraph asks: the whole remaining text decides, and it holds no
  // question mark either once every line was seen.
  if (asking.empty()) asking = text;
  std::size_t last = asking.rfind('?');
  if (last == std::string_view::npos) return false;
  // Counts the trimmed text up to and including the last question mark: "a?" has 2 characters and
  // fails, "ok?" has 3 and passes.
  return utf8_length(trim_unicode_whitespace(asking.substr(0, last + 1))) >= 3;
}

bool is_end_of_turn_question(const Json& event) {
  auto message = trimmed_member(event, "last_assistant_message");
  // Only a missing or blank first member leads here; a message that asks nothing does not.
  if (!message) message = trimmed_member(event, "text");
  return message && text_asks_question(*message);
}

}  // namespace corvanta
