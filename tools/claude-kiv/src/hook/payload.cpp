#include "hook/payload.h"

#include "hook/text_scan.h"

namespace ckiv::hook {

namespace {

const Payload* member(const Payload& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string string_or_empty(const Payload* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\\': out.append("\\\\", 2); return;
    case '"': out.append("\\\"", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: break;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  const char code[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
  out.append(code, sizeof code);
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = scan::find_json_special(text, 0); i < text.size(); i = scan::find_json_special(text, i + 1)) {
    out.append(text.data() + run, i - run);
    append_escape(out, static_cast<unsigned char>(text[i]));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string envelope(std::string_view event, std::string_view context) {
  if (context.empty()) return {};
  std::string line;
  line.reserve(context.size() + context.size() / 16 + 96);
  line += R"({"hookSpecificOutput":{"hookEventName":")";
  line += event;
  line += R"(","additionalContext":")";
  append_escaped(line, context);
  line += "\"}}\n";
  return line;
}

}  // namespace

std::string payload_field(const Payload& payload, std::string_view key) {
  return string_or_empty(member(payload, key));
}

std::string payload_nested(const Payload& payload, std::string_view outer, std::string_view inner) {
  const Payload* object = member(payload, outer);
  return object == nullptr ? std::string() : string_or_empty(member(*object, inner));
}

bool payload_flag(const Payload& payload, std::string_view key) {
  const Payload* value = member(payload, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 16);
  append_escaped(out, text);
  return out;
}

std::string pretool_envelope(std::string_view context) { return envelope("PreToolUse", context); }
std::string sessionstart_envelope(std::string_view context) { return envelope("SessionStart", context); }

}  // namespace ckiv::hook
