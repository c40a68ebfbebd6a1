#pragma once
// The session's environment file lines. The file is sourced by a shell before
// every command of the session, so a value from outside is written as one
// inert shell word on one line.

#include <optional>
#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

// A value of safe characters only (letters, digits, - _ . : / @ +) and the
// empty value stay bare; anything else is single-quoted for a POSIX shell,
// each ' written as '\'', and each control character written as a blank: no
// POSIX quoting carries a line break on one line, and a second line would be
// a command of its own.
std::string shell_value(std::string_view value);
// "export NAME=<shell_value>"
std::string export_line(std::string_view name, std::string_view value);

// This session's Claude Code process: the claude ancestor, else the dispatch
// host, whichever is a plausible pid.
std::optional<std::string> session_host_anchor(HookHost& host);

// RUK_SESSION_ID, KIV_ADAPTER and, when an anchor exists, KIV_HOST_PID.
void export_session_env(HookHost& host, std::string_view session_id);

}  // namespace ckiv::hook
