#include "shell/ipc_frame.h"

#include <set>
#include <vector>

#include "shell/command_args.h"

namespace corvanta::shell {
namespace {

// Walks a frame without building it (nlohmann's SAX parser keeps its own
// stack, never the call stack): finds the first fault (bad syntax, a key
// given twice, nesting too deep), where it lies, and the frame's id and
// command wherever they stand in the text.
class FrameOutline final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Json()); }
  bool string(string_t& value) override { return scalar(Json(value)); }
  bool binary(binary_t&) override { return scalar(Json()); }

  bool start_object(std::size_t) override {
    enter();
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) note_fault("duplicate field `" + name + "`");
    if (open_.size() == 1) {
      top_key_ = name;
      if (name == "response") has_response_ = true;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    enter();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann's messages open with "[json.exception.parse_error.101] ".
    std::string text = e.what();
    auto tag_end = text.find("] ");
    if (!text.empty() && text[0] == '[' && tag_end != std::string::npos) {
      text = text.substr(tag_end + 2);
    }
    note_fault(text);
    return false;
  }

  /// Why the frame cannot be decoded; nullopt for a sound frame.
  const std::optional<std::string>& fault() const { return fault_; }
  std::optional<Json> id() const { return has_response_ ? std::nullopt : id_; }
  const std::optional<std::string>& command() const { return command_; }
  bool fault_in_args() const { return fault_key_ && *fault_key_ == "args"; }

 private:
  void enter() {
    open_.push_back(open_.size() == 1 ? top_key_ : std::string());
    if (open_.size() > kIpcFrameDepthLimit) {
      note_fault("nesting deeper than " + std::to_string(kIpcFrameDepthLimit) + " levels");
    }
  }
  // The top-level member that the current position lies in ("" at the top).
  std::string member_here() const { return open_.size() >= 2 ? open_[1] : std::string(); }
  void note_fault(std::string reason) {
    if (fault_) return;
    fault_ = std::move(reason);
    fault_key_ = member_here();
  }
  bool scalar(Json value) {
    if (open_.size() != 1) return true;
    if (top_key_ == "id" && !id_ && (value.is_number_integer() || value.is_string())) {
      id_ = std::move(value);
    } else if (top_key_ == "cmd" && !command_ && value.is_string()) {
      command_ = value.get<std::string>();
    }
    return true;
  }

  // Per open container, the top-level member it lies in.
  std::vector<std::string> open_;
  std::vector<std::set<std::string>> keys_;
  std::string top_key_;
  std::optional<Json> id_;
  std::optional<std::string> command_;
  std::optional<std::string> fault_;
  std::optional<std::string> fault_key_;
  bool has_response_ = false;
};

}  // namespace

IpcFrame decode_ipc_frame(std::string_view text) {
  IpcFrame frame;
  FrameOutline outline;
  Json::sax_parse(text, &outline);
  std::string reason;
  if (outline.fault()) {
    reason = *outline.fault();
  } else {
    // Sound and shallow: now it is safe to build.
    auto parsed = parse_json_strict(text);
    if (parsed) {
      frame.value = std::move(*parsed);
      return frame;
    }
    reason = parsed.error();
  }
  frame.id = outline.id();
  if (outline.command() && outline.fault_in_args()) {
    frame.error = argument_error(*outline.command(), "", reason);
  } else {
    frame.error = "invalid request: " + reason;
  }
  return frame;
}

}  // namespace corvanta::shell
