#pragma once
// Holding every context text under Claude Code's cap: inline, or spilled
// whole to a file with a pointer, never silently cut.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hook/host.h"

namespace ckiv::hook {

// Measured with Claude Code 2.1.346: a hook answer (UserPromptSubmit text or
// additionalContext) of more than 10,000 characters is not inlined; Claude
// Code saves it to a file and shows the model a 2 KB preview.
inline constexpr std::size_t CC_HOOK_CONTEXT_LIMIT = 10000;
inline constexpr std::size_t DEFAULT_CONTEXT_CAP = 9000;
static_assert(DEFAULT_CONTEXT_CAP < CC_HOOK_CONTEXT_LIMIT, "the default cap must stay under Claude Code's limit");

struct CapEmpty {
  bool operator==(const CapEmpty&) const = default;
};
struct CapInline {
  std::string text;
  bool operator==(const CapInline&) const = default;
};
struct CapOverflow {
  std::size_t len = 0;
  bool operator==(const CapOverflow&) const = default;
};
using Cap = std::variant<CapEmpty, CapInline, CapOverflow>;

Cap cap_decide(std::string_view text, std::size_t cap);
std::string spill_path(HookHost& host, std::string_view session_id);
std::optional<std::string> spill_stem(std::string_view file_name);
std::string prior_spill_notice(const std::vector<std::string>& names, std::size_t unnamed);
std::string priors_notice(const std::vector<std::string>& prior_spills, std::size_t budget);
std::string_view cut_at_line_boundary(std::string_view text, std::size_t max);
std::string_view cut_for_unwritable(std::string_view text, std::size_t max);

// Plain: the UserPromptSubmit text. The others: wrapped in their tool event's
// envelope and measured as such.
enum class CapForm { Plain, PreTool, PostTool, PostToolFailure };

bool emit_capped(HookHost& host, std::string_view text, const std::string& spill_path);
// A tool event's context in its envelope (any form but Plain).
bool emit_capped_tool(HookHost& host, CapForm form, std::string_view context, const std::string& spill_path);
bool emit_capped_pretool(HookHost& host, std::string_view context, const std::string& spill_path);
void emit_capped_sessionstart(HookHost& host, std::string_view brief, const std::string& spill_path);

// Building blocks of the capped emits, public so their exact bytes can be checked.

// A block as a form emits it: as it is for Plain, else in the form's envelope.
std::string enveloped(CapForm form, std::string_view block);

// Least room the unwritable notice gets, whatever the cap.
inline constexpr std::size_t UNWRITABLE_MIN_ROOM = 2000;

// The overflow pointer naming as many of the prior spills (oldest first) as fit
// the cap; never drops the current path or the closing tag.
std::string fit_overflow_pointer(const std::vector<std::string>& prior_spills, std::size_t cap, std::size_t len,
                                 std::string_view path, CapForm form);
// The head of a text that could not be spilled, inside a notice sized to
// max(cap, UNWRITABLE_MIN_ROOM).
std::string fit_unwritable_notice(std::string_view text, std::string_view path, std::size_t cap, CapForm form);

// SessionStart: what follows the inlined head of an over-cap brief.
std::string forced_read_notice(std::string_view path, std::string_view priors);
inline constexpr std::string_view COULD_NOT_WRITE_NOTICE =
    "\n\n⚠️ CONTEXT TRUNCATED AND THE OVERFLOW FILE COULD NOT BE WRITTEN — the tail of your "
    "start-of-session brief (role, live-context, project-context, resume) exists NOWHERE you can read it. Only the "
    "essentials above survived. Re-establish context from your durable state (`kiv endpoint role <your-id>`, your "
    "latest commune) before acting on this session.";
// The prior-spill notice of an over-cap brief gets at most this fraction
// (1/N) of the cap, so the brief's own head keeps most of the room.
inline constexpr std::size_t PRIORS_SHARE_OF_CAP = 4;
// Room kept free beside the notice when the head of the brief is sized.
inline constexpr std::size_t SESSIONSTART_SLACK = 16;

}  // namespace ckiv::hook
