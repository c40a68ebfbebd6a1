#pragma once
// The keystroke choreographies answered to the core: set aside the user's
// input, type, submit, commit. Every text here is typed into a live terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ckiv::translate {

inline constexpr std::uint64_t DELAY_AFTER_STASH = 50;  // also after the last enter
inline constexpr std::uint64_t DELAY_BEFORE_ENTER = 70;
inline constexpr std::uint64_t DELAY_BETWEEN_HALVES = 150;

inline constexpr std::string_view KEY_STASH = "ctrl+s";
inline constexpr std::string_view KEY_ENTER = "enter";
inline constexpr std::string_view CHECKPOINT_TEXT = "/clear";

struct Key {
  std::string name;
  bool operator==(const Key&) const = default;
};
struct Delay {
  std::uint64_t ms = 0;
  bool operator==(const Delay&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Commit {
  bool operator==(const Commit&) const = default;
};

using OutputCommand = std::variant<Key, Delay, Text, Commit>;
// Empty: the line is not answered at all.
using Answer = std::vector<OutputCommand>;

Answer commands_for_full_typing(std::string_view envelope);
Answer commands_for_checkpoint();
Answer commands_for_stub(std::string_view stub);
Answer commands_for_fire(const std::optional<std::string>& name, const std::optional<std::string>& wake);
Answer commands_for_role_edit(std::string_view role, const std::optional<std::string>& description);

std::string frame_envelope(std::string_view text);
// CRs removed, LFs kept.
std::string strip_cr(std::string_view text);

// Whether a line feed survives control replacement or is replaced like any other.
enum class LineFeeds { Replaced, Kept };

// Every control character (C0, DEL, C1) becomes one blank, so no peer text
// reaches the terminal as a key (ESC, ^C, ^D, TAB...); LFs survive only
// when `line_feeds` keeps them.
std::string blank_controls(std::string_view text, LineFeeds line_feeds);
// The same with each control written as `with`.
std::string replace_controls(std::string_view text, LineFeeds line_feeds, std::string_view with);

// A typed and submitted text that begins with "!" or "/" would run as a
// shell command or slash command; a leading blank keeps it a prompt.
std::string never_a_command(std::string text);

// The answer as one JSON array on one line, without the line feed.
std::string render_answer(const Answer& answer);

}  // namespace ckiv::translate
