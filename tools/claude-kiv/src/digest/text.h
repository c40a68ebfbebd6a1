#pragma once
// Telling typed input from Claude Code's own wrappers, and finding the
// message frames a delivery hook added.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ckiv::digest {

// The text between the first `open` and the first `close` after it.
std::optional<std::string_view> text_between(std::string_view text, std::string_view open, std::string_view close);

// The text without its blocks from `open` to `close`; an unclosed block stays.
std::string strip_tagged_blocks(std::string_view text, std::string_view open, std::string_view close);

// The trimmed text without the system-reminder blocks at its start and end.
std::string strip_system_reminders(std::string_view text);

// "/model opus" for a command-wrapped text; absent when it has no command name.
std::optional<std::string> command_triple(std::string_view text);

// The input text of one piece of typed user text; absent when nothing of it is input.
std::optional<std::string> classify_user_text(std::string_view text);

// Text that Claude Code writes into a user turn itself: a background task's
// notification, or the output of a local slash command. Nobody typed it.
bool is_injected_text(std::string_view text);

// Hooks whose context can carry messages: UserPromptSubmit and the tool events.
bool is_delivery_hook(std::string_view hook_name);

// The EVENT frames and kivc_messages blocks of a text, in text order.
std::vector<std::string_view> delivery_frames(std::string_view text);

}  // namespace ckiv::digest
