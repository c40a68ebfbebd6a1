/*
 * Reads steering directives from an envelope. It takes the `json` attribute from the text before
 * the first '>', undoes XML attribute escaping and parses the result once. Each directive reader
 * then checks whether its own key holds "v1" and returns nullopt when it does not. read_directives
 * returns an all-empty Directives when the attribute is missing or the payload is not a JSON
 * object. Each single-directive helper at the end runs the full read and keeps one field.
 */
#include "translate/directives.h"

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "text/unicode.h"

namespace ckiv::translate {

namespace {

constexpr std::string_view VERSION = "v1";

bool holds_v1(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  // A key counts only when its value is exactly the string "v1"; "v2", a number or true leave the
  // directive unset.
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == VERSION;
}

std::optional<std::string> string_field(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // The scan resumes after each hit, so inserted text is never scanned again.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  // With no hit, at stays 0 and the text is left as it is, without a copy.
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::optional<std::string> extract_json_attr(std::string_view envelope) {
  const auto gt = envelope.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  return core::frame_attr(envelope.substr(0, gt), "json");
}

std::string xml_attr_unescape(std::string_view text) {
  std::string out(text);
  // &amp; comes last so that "&amp;lt;" yields "&lt;" and not "<".
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&amp;", "&");
  return out;
}

namespace {

std::optional<std::string> wake_arm_of(const nlohmann::json& payload) {
  const char* field = nullptr;
  // wake_arm reads its text from "directive" and checkpoint reads it from "wake"; wake_arm wins
  // when both keys are v1.
  if (holds_v1(payload, "wake_arm")) {
    field = "directive";
  } else if (holds_v1(payload, "checkpoint")) {
    field = "wake";
  } else {
    return std::nullopt;
  }
  if (auto value = string_field(payload, field)) {
    auto trimmed = text::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // A missing, non-string or blank field falls back to the default, so an armed wake always
  // carries text.
  return std::string(DEFAULT_WAKE_DIRECTIVE);
}

std::optional<std::string> rename_of(const nlohmann::json& payload) {
  if (!holds_v1(payload, "rename")) return std::nullopt;
  // A rename with a missing or blank name still yields a value, the empty string.
  auto name = string_field(payload, "name").value_or("");
  return std::string(text::trim_white_space(name));
}

std::optional<RoleEdit> role_edit_of(const nlohmann::json& payload) {
  if (!holds_v1(payload, "role_edit")) return std::nullopt;
  // A missing role becomes empty, but a missing desc stays absent, so "no description" and an
  // empty one can be told apart.
  return RoleEdit{string_field(payload, "role").value_or(""), string_field(payload, "desc")};
}

}  // namespace

Directives read_directives(std::string_view envelope) {
  Directives found;
  auto raw = extract_json_attr(envelope);
  if (!raw) return found;
  // The false argument turns off exceptions, so malformed JSON yields a discarded value and cannot
  // throw.
  auto payload = nlohmann::json::parse(xml_attr_unescape(*raw), nullptr, false);
  if (!payload.is_object()) return found;  // a parse failure is discarded, not an object
  found.wake_arm = wake_arm_of(payload);
  found.rename = rename_of(payload);
  found.role_edit = role_edit_of(payload);
  // Both fire spellings set the same flag.
  found.fire = holds_v1(payload, "checkpoint_fire") || holds_v1(payload, "wake_fire");
  found.full_inject = holds_v1(payload, "full_inject");
  return found;
}

// Each helper parses the envelope again; a caller that needs several fields should call
// read_directives once.
std::optional<std::string> wake_arm_directive(std::string_view envelope) { return read_directives(envelope).wake_arm; }
std::optional<std::string> rename_directive(std::string_view envelope) { return read_directives(envelope).rename; }
std::optional<RoleEdit> role_edit_directive(std::string_view envelope) { return read_directives(envelope).role_edit; }
bool is_fire_directive(std::string_view envelope) { return read_directives(envelope).fire; }
bool full_inject_override(std::string_view envelope) { return read_directives(envelope).full_inject; }

}  // namespace ckiv::translate
