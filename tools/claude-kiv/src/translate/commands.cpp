/*
 * Builds the keystroke answers sent to the core and renders them as JSON. `submitted` gives the
 * common shape: stash key, pause, text, pause, enter, pause, commit. `commands_for_full_typing`
 * and `commands_for_fire` pass outside text through control blanking before typing it, and full
 * typing also applies `never_a_command`. `commands_for_role_edit` types a draft without pressing
 * enter. `render_answer` writes each command as a one-key JSON object, in order.
 */
#include "translate/commands.h"

#include <nlohmann/json.hpp>

#include "core/stub.h"

namespace ckiv::translate {

namespace {

constexpr std::string_view CLOSE_TAG = "</EVENT>";
constexpr std::string_view RENAME_PREFIX = "/rename ";
constexpr std::string_view ROLE_OPEN = "<kivc_role_edit>\n";
constexpr std::string_view ROLE_CLOSE = "\n</kivc_role_edit>";
constexpr std::string_view DESC_OPEN = "\n<kivc_desc_edit>\n";
constexpr std::string_view DESC_CLOSE = "\n</kivc_desc_edit>";

// The stash key comes first so the user's input is set aside before anything is typed.
void submit(Answer& answer, std::string text) {
  answer.emplace_back(Key{std::string(KEY_STASH)});
  answer.emplace_back(Delay{DELAY_AFTER_STASH});
  answer.emplace_back(Text{std::move(text)});
  answer.emplace_back(Delay{DELAY_BEFORE_ENTER});
  answer.emplace_back(Key{std::string(KEY_ENTER)});
}

// This pause follows the last enter, before the commit.
void close(Answer& answer) {
  answer.emplace_back(Delay{DELAY_AFTER_STASH});
  answer.emplace_back(Commit{});
}

Answer submitted(std::string text) {
  Answer answer;
  // Exactly seven commands: five from submit and two from close.
  answer.reserve(7);
  submit(answer, std::move(text));
  close(answer);
  return answer;
}

}  // namespace

// Works byte by byte: each C0 byte and DEL becomes one `with`, and a C1 control, encoded as the
// two bytes C2 80..9F, also becomes one `with`. With " ", "a\x1bb" becomes "a b". Other bytes are
// copied, so multibyte UTF-8 passes intact, and a lone 0xC2 at the end is kept.
std::string replace_controls(std::string_view text, LineFeeds line_feeds, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // LF is tested before the C0 range, which would otherwise catch it as 0x0A.
    if (c == '\n' && line_feeds == LineFeeds::Kept) {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      out += with;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += with;  // a C1 control, U+0080..U+009F, as one character
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string blank_controls(std::string_view text, LineFeeds line_feeds) {
  return replace_controls(text, line_feeds, " ");
}

std::string never_a_command(std::string text) {
  // "/clear" becomes " /clear"; an empty text stays empty.
  if (!text.empty() && (text.front() == '!' || text.front() == '/')) text.insert(text.begin(), ' ');
  return text;
}

std::string strip_cr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// Adds a line feed after the first '>' and before the last "</EVENT>": `<EVENT a>hi</EVENT>`
// becomes `<EVENT a>\nhi\n</EVENT>`.
std::string frame_envelope(std::string_view text) {
  const auto g = text.find('>');
  if (g == std::string_view::npos) return std::string(text);
  const auto c = text.rfind(CLOSE_TAG);
  // The text is unchanged when the close tag starts at or before the first '>', for example when
  // that '>' belongs to the close tag itself.
  if (c == std::string_view::npos || c < g + 1) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += text.substr(0, g + 1);
  out += '\n';
  out += text.substr(g + 1, c - (g + 1));
  out += '\n';
  out += text.substr(c);
  return out;
}

Answer commands_for_full_typing(std::string_view envelope) {
  // Blanking before framing: the framing LFs are the only line breaks typed.
  return submitted(never_a_command(frame_envelope(blank_controls(envelope, LineFeeds::Replaced))));
}

// The text is not passed through never_a_command, so it runs as a slash command.
Answer commands_for_checkpoint() { return submitted(std::string(CHECKPOINT_TEXT)); }

// The stub is typed as given, with no control blanking.
Answer commands_for_stub(std::string_view stub) { return submitted(std::string(stub)); }

// With both halves, the rename is submitted first and the wake stub follows after a longer pause.
// With neither, the answer is a lone Commit, which is still non-empty, so the line is answered.
Answer commands_for_fire(const std::optional<std::string>& name, const std::optional<std::string>& wake) {
  Answer answer;
  if (name) {
    std::string text(RENAME_PREFIX);
    text += blank_controls(*name, LineFeeds::Replaced);
    submit(answer, std::move(text));
  }
  if (wake) {
    if (!answer.empty()) answer.emplace_back(Delay{DELAY_BETWEEN_HALVES});
    submit(answer, std::string(core::WAKE_STUB));
  }
  // A trailing pause is added only when something was typed.
  if (!answer.empty()) answer.emplace_back(Delay{DELAY_AFTER_STASH});
  answer.emplace_back(Commit{});
  return answer;
}

// CRs are stripped before blanking, so CRLF becomes one LF instead of a blank and an LF; line
// feeds stay, keeping the draft multi-line.
Answer commands_for_role_edit(std::string_view role, const std::optional<std::string>& description) {
  std::string draft(ROLE_OPEN);
  draft += blank_controls(strip_cr(role), LineFeeds::Kept);
  draft += ROLE_CLOSE;
  if (description) {
    draft += DESC_OPEN;
    draft += blank_controls(strip_cr(*description), LineFeeds::Kept);
    draft += DESC_CLOSE;
  }
  Answer answer;
  answer.emplace_back(Key{std::string(KEY_STASH)});
  answer.emplace_back(Delay{DELAY_AFTER_STASH});
  answer.emplace_back(Text{std::move(draft)});
  // No enter key is sent: the draft stays in the input, not submitted.
  answer.emplace_back(Commit{});
  return answer;
}

std::string render_answer(const Answer& answer) {
  auto array = nlohmann::json::array();
  for (const auto& command : answer) {
    std::visit(
        [&array](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          // Each variant yields one object, for example {"delay_ms":50} or {"commit":true}.
          if constexpr (std::is_same_v<T, Key>) array.push_back({{"key", c.name}});
          if constexpr (std::is_same_v<T, Delay>) array.push_back({{"delay_ms", c.ms}});
          if constexpr (std::is_same_v<T, Text>) array.push_back({{"text", c.text}});
          if constexpr (std::is_same_v<T, Commit>) array.push_back({{"commit", true}});
        },
        command);
  }
  // Indent -1 gives one line, ensure_ascii false keeps UTF-8 as is, and the replace handler writes
  // invalid UTF-8 as U+FFFD instead of throwing.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ckiv::translate
