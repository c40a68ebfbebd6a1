#include "hook/cap/cap.h"

#include "core/state_paths.h"
#include "hook/identity.h"

namespace ckiv::hook {

namespace {

constexpr std::string_view SPILL_PREFIX = "kivc-drain-";

constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Largest character boundary at or below `at`; stops at 0 even when every
// byte before it is a continuation byte.
std::size_t char_floor(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

}  // namespace

Cap cap_decide(std::string_view text, std::size_t cap) {
  if (text.empty()) return CapEmpty{};
  if (text.size() > cap) return CapOverflow{text.size()};
  return CapInline{std::string(text)};
}

std::string spill_path(HookHost& host, std::string_view session_id) {
  std::string path = host.home_dir();
  const std::uint64_t clock = host.now();
  const std::uint32_t pid = host.pid();
  // The session id comes from the payload: only file-name-safe characters may
  // reach the path, so no id can steer the write out of the spill folder.
  std::string sid = core::sanitize_state_id(session_id);
  if (sid.empty()) sid = "unknown";
  path += "/.claude/";
  path += SPILL_PREFIX;
  path += sid;
  path += '-';
  path += std::to_string(clock);
  path += '-';
  path += std::to_string(pid);
  path += ".txt";
  return path;
}

std::optional<std::string> spill_stem(std::string_view file_name) {
  std::string_view head = file_name;
  for (int field = 0; field < 2; ++field) {
    const auto dash = head.rfind('-');
    if (dash == std::string_view::npos) {
      if (field == 0) return std::nullopt;
      break;
    }
    head = head.substr(0, dash);
  }
  if (head.empty() || !head.starts_with(SPILL_PREFIX)) return std::nullopt;
  return std::string(head) + "-";
}

std::string_view cut_at_line_boundary(std::string_view text, std::size_t max) {
  if (max >= text.size()) return text;
  const std::string_view prefix = text.substr(0, char_floor(text, max));
  const auto lf = prefix.rfind('\n');
  return lf == std::string_view::npos ? prefix : prefix.substr(0, lf);
}

std::string_view cut_for_unwritable(std::string_view text, std::size_t max) {
  const std::string_view by_line = cut_at_line_boundary(text, max);
  // The line cut only wins when it keeps at least half of the room.
  if (by_line.size() >= max - by_line.size()) return by_line;  // twice the cut >= max; the cut never exceeds max
  const std::size_t end = max < text.size() ? max : text.size();
  return text.substr(0, char_floor(text, end));
}

}  // namespace ckiv::hook
