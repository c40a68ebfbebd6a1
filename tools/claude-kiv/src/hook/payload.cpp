/*
 * Reads hook payload JSON defensively and builds the one-line JSON answer a hook prints. Every
 * reader goes through member, which gives null for a non-object payload or a missing key, so a
 * wrong shape reads as an empty string or false instead of reaching a throwing get.
 * context_envelope wraps the escaped context with the event name.
 */
#include "hook/payload.h"

#include <nlohmann/json.hpp>

#include "text/json_escape.h"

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

}  // namespace

std::string context_envelope(std::string_view event, std::string_view context) {
  if (context.empty()) return {};
  std::string line;
  // Room for the escaped context and the fixed wrapper: a 1600-byte context reserves 1600 + 100 +
  // 96 = 1796 bytes.
  line.reserve(context.size() + context.size() / 16 + 96);
  line += R"({"hookSpecificOutput":{"hookEventName":")";
  line += event;
  line += R"(","additionalContext":")";
  text::append_json_escaped(line, context);
  line += "\"}}\n";
  return line;
}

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

std::string pretool_envelope(std::string_view context) { return context_envelope("PreToolUse", context); }
std::string sessionstart_envelope(std::string_view context) { return context_envelope("SessionStart", context); }

}  // namespace ckiv::hook
