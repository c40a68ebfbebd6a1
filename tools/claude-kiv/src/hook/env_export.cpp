#include "hook/env_export.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hook/ambient.h"

namespace ckiv::hook {
namespace {

bool safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '/' || c == '@' || c == '+';
}

bool control_char(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string dollar_quoted(std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "$'";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (control_char(c)) {
          out += "\\x";
          out += HEX[c >> 4];
          out += HEX[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '\'';
  return out;
}

std::string single_quoted(std::string_view value) {
  std::string out = "'";
  for (const char ch : value) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string shell_value(std::string_view value) {
  const auto bytes = [&](auto pred) {
    return std::all_of(value.begin(), value.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  if (bytes(safe_char)) return std::string(value);
  if (bytes([](unsigned char c) { return !control_char(c); })) return single_quoted(value);
  return dollar_quoted(value);
}

std::string export_line(std::string_view name, std::string_view value) {
  std::string line = "export ";
  line += name;
  line += '=';
  line += shell_value(value);
  return line;
}

std::string printed_text(const std::optional<std::string>& text) {
  return nlohmann::json(text.value_or("")).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> session_host_anchor(HookHost& host) {
  auto ancestor = host.claude_ancestor_pid();
  auto dispatch = host.dispatch_host_pid();
  return host_anchor(ancestor, dispatch);
}

void export_session_env(HookHost& host, std::string_view session_id) {
  host.export_env(export_line("RUK_SESSION_ID", session_id));
  host.export_env(export_line("KIV_ADAPTER", "claude-kiv"));
  if (const auto anchor = session_host_anchor(host)) {
    host.export_env(export_line("KIV_HOST_PID", *anchor));
    return;
  }
  host.log(
      "claude-kiv hook: KIV_HOST_PID not exported — no claude ancestor in the process tree and dispatch host pid " +
      printed_text(host.dispatch_host_pid()) +
      " is not a plausible anchor (msys pseudo-init?); /kivc:live will fall back to a process-tree walk");
}

}  // namespace ckiv::hook
