/*
 * Turns session values into export lines for the host's environment file. shell_value leaves a
 * value of safe characters bare and quotes the rest, and export_line puts "export NAME=" in front
 * of it. export_session_env always sends two fixed lines, and sends KIV_HOST_PID only when an
 * anchor pid is found.
 */
#include "hook/env_export.h"

#include <algorithm>

#include "hook/ambient.h"
#include "hook/diag.h"
#include "text/log_quote.h"

namespace ckiv::hook {
namespace {

bool safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '/' || c == '@' || c == '+';
}

bool control_char(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string single_quoted(std::string_view value) {
  std::string out = "'";
  for (const char ch : value) {
    if (ch == '\'') {
      // Close the quote, write an escaped quote, then reopen it, so it's becomes 'it'\''s'.
      // Nothing inside single quotes can escape a quote, not even a backslash.
      out += "'\\''";
    } else if (control_char(static_cast<unsigned char>(ch))) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string shell_value(std::string_view value) {
  // all_of holds on an empty range, so an empty value stays bare and yields NAME= with nothing
  // after it.
  const bool bare =
      std::all_of(value.begin(), value.end(), [](char c) { return safe_char(static_cast<unsigned char>(c)); });
  return bare ? std::string(value) : single_quoted(value);
}

std::string export_line(std::string_view name, std::string_view value) {
  std::string line = "export ";
  line += name;
  line += '=';
  line += shell_value(value);
  return line;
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
  // With no anchor the variable is left unset rather than exported empty, and the log names the
  // dispatch pid that was rejected.
  diag(host, "KIV_HOST_PID not exported — no claude ancestor in the process tree and dispatch host pid " +
                 text::printed_text(host.dispatch_host_pid()) +
                 " is not a plausible anchor (msys pseudo-init?); /kivc:live will fall back to a process-tree walk");
}

}  // namespace ckiv::hook
