/*
 * Builds digest records two ways: digest_record makes an nlohmann::json object, while
 * append_text_record and append_tool_record write the same compact text directly, keys in sorted
 * order with a trailing line feed. tool_arg picks one headline string out of a tool call's input.
 * hook_output_text pulls the added context out of a hook attachment, taking content before stdout.
 * Both read the transcript through transcript::JsonView.
 */
#include "digest/records.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/json_escape.h"
#include "text/unicode.h"
#include "transcript/records.h"

namespace ckiv::digest {

namespace {

using transcript::JsonView;

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  text::append_json_escaped(out, text);
  out.push_back('"');
}

// An absent or empty timestamp leaves the key out, as digest_record does.
void append_ts(std::string& out, const std::optional<std::string>& ts) {
  if (ts && !ts->empty()) {
    out.append(",\"ts\":");
    append_json_string(out, *ts);
  }
}

// Checked in this order: the first of these keys with a non-empty scalar value wins, so file_path
// beats command when both are present.
constexpr std::array<std::string_view, 11> HEADLINE_KEYS = {"file_path",  "path",        "notebook_path", "command",
                                                            "pattern",    "query",       "url",           "prompt",
                                                            "old_string", "description", "subagent_type"};

}  // namespace

nlohmann::json digest_record(std::string_view role, const std::optional<std::string>& text,
                             const std::optional<nlohmann::json>& tool, const std::optional<std::string>& ts) {
  // nlohmann::json objects keep their keys sorted, which is the order the append functions write
  // by hand.
  nlohmann::json record = nlohmann::json::object();
  record["role"] = role;
  if (text) record["text"] = *text;
  if (tool) record["tool"] = *tool;
  if (ts && !ts->empty()) record["ts"] = *ts;
  return record;
}

void append_text_record(std::string& out, std::string_view role, std::string_view text,
                        const std::optional<std::string>& ts) {
  out.append("{\"role\":");
  append_json_string(out, role);
  out.append(",\"text\":");
  append_json_string(out, text);
  append_ts(out, ts);
  out.append("}\n");
}

void append_tool_record(std::string& out, std::string_view name, std::string_view arg,
                        const std::optional<std::string>& ts) {
  // Keys go in sorted order both inside the tool object (arg before name) and outside it (role,
  // tool, ts), so the bytes match a compact dump of digest_record.
  out.append("{\"role\":\"tool\",\"tool\":{\"arg\":");
  append_json_string(out, arg);
  out.append(",\"name\":");
  append_json_string(out, name);
  out.push_back('}');
  append_ts(out, ts);
  out.append("}\n");
}

std::optional<std::string> scalar_text(JsonView value) {
  switch (value.kind()) {
    case JsonView::Kind::String: return value.string();
    // A boolean's raw JSON text is already true or false.
    case JsonView::Kind::Bool: return std::string(value.raw());
    // A number is re-serialised by nlohmann, so its text follows the library's formatting rather
    // than the transcript's spelling.
    case JsonView::Kind::Number: return value.to_json().dump();
    default: return std::nullopt;
  }
}

std::string tool_arg(const std::optional<JsonView>& input) {
  // A missing or non-object input gives an empty argument.
  if (!input || !input->is_object()) return {};
  // One pass: the headline keys, and every member for the fallbacks.
  std::array<std::optional<JsonView>, HEADLINE_KEYS.size()> headline;
  std::vector<std::pair<std::string, JsonView>> members;
  input->for_each_member([&](std::string_view raw_key, JsonView value) {
    for (std::size_t i = 0; i < HEADLINE_KEYS.size(); ++i) {
      // Each match overwrites the slot, so a headline key given twice keeps its later value.
      if (transcript::key_equals(raw_key, HEADLINE_KEYS[i])) headline[i] = value;
    }
    members.emplace_back(transcript::decode_string_body(raw_key), value);
  });
  for (const auto& value : headline) {
    if (!value) continue;
    if (auto text = scalar_text(*value); text && !text->empty()) return *text;
  }
  // A key given twice keeps its last value, then keys in ascending order.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The stable sort keeps equal keys in source order, so skipping each member followed by the
    // same key leaves the last value. Example: b:1, a:"", b:2 sorts to a:"", b:1, b:2; a is empty,
    // b:1 is skipped, giving "2".
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (auto text = scalar_text(members[i].second); text && !text->empty()) return *text;
  }
  // With no usable scalar, the whole input as compact JSON, invalid UTF-8 replaced rather than
  // thrown on.
  return input->to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> hook_output_text(JsonView attachment) {
  const auto hook = transcript::read_hook_attachment(attachment);
  // Non-blank content wins over stdout; a string content is returned untrimmed.
  if (hook.content) {
    if (hook.content->is_string()) {
      auto text = hook.content->string();
      if (!text::trim_white_space(*text).empty()) return text;
    } else if (hook.content->is_array()) {
      std::string joined;
      bool first = true;
      // Non-string elements are skipped. Example: ["a", 1, "b"] gives "a\nb".
      hook.content->for_each_element([&](JsonView item) {
        if (!item.is_string()) return;
        if (!first) joined.push_back('\n');
        joined.append(*item.string());
        first = false;
      });
      if (!text::trim_white_space(joined).empty()) return joined;
    }
  }
  if (!hook.stdout_value || !hook.stdout_value->is_string()) return std::nullopt;
  const std::string raw = *hook.stdout_value->string();
  const std::string_view out = text::trim_white_space(raw);
  if (out.empty()) return std::nullopt;
  // stdout that is exactly one JSON value, whitespace aside, is read as an envelope, and its
  // string hookSpecificOutput.additionalContext becomes the context.
  if (const auto span = transcript::scan_json_value(out);
      span && transcript::detail::skip_ws(out, span->end) == out.size()) {
    const JsonView envelope(out.substr(span->begin, span->end - span->begin));
    if (const auto specific = envelope.get("hookSpecificOutput")) {
      if (auto context = specific->string_at("additionalContext")) return context;
    }
  }
  // Otherwise the trimmed stdout itself, even when it was JSON without additionalContext.
  return std::string(out);
}

}  // namespace ckiv::digest
