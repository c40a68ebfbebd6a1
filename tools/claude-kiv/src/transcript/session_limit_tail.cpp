#include "transcript/session_limit_tail.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "text/scan.h"
#include "text/unicode.h"

namespace ckiv::transcript {

namespace {

using nlohmann::json;

constexpr std::string_view BANNER_OPEN = "You've hit your ";
constexpr std::string_view BANNER_LIMIT = " limit";
// Room for the longest kind seen ("5-hour", "weekly", "session") with some to spare.
constexpr std::size_t MAX_KIND_BYTES = 24;

bool contains(std::string_view haystack, std::string_view needle) {
#if defined(__GLIBC__)
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
#else
  return haystack.find(needle) != std::string_view::npos;
#endif
}

// Whether the line holds a \u escape. JSON text is dense with other escapes,
// so a memchr for the backslash would stop every few bytes; fixed 64-byte
// blocks without an early exit let the compiler vectorise the test instead.
bool has_unicode_escape(std::string_view line) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t size = line.size();
  std::size_t i = 0;
  for (; i + 65 <= size; i += 64) {
    unsigned hit = 0;
    for (std::size_t k = 0; k < 64; ++k) {
      hit |= static_cast<unsigned>(bytes[i + k] == '\\') & static_cast<unsigned>(bytes[i + k + 1] == 'u');
    }
    if (hit != 0) return true;
  }
  for (; i + 1 < size; ++i) {
    if (bytes[i] == '\\' && bytes[i + 1] == 'u') return true;
  }
  return false;
}

// Without a literal "assistant" string token or a \u escape that could spell
// one, a line cannot be an assistant record: no need to parse it.
bool may_be_assistant(std::string_view line) { return contains(line, "\"assistant\"") || has_unicode_escape(line); }

bool is_banner_record(const json& record) {
  const auto error_mark = record.find("isApiErrorMessage");
  if (error_mark == record.end() || !error_mark->is_boolean() || !error_mark->get<bool>()) return false;
  const auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return false;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return false;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    const auto text = item.find("text");
    if (text != item.end() && text->is_string() && is_session_limit_text(text->get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_session_limit_text(std::string_view text) {
  text = text::trim_white_space_start(text);
  if (!text.starts_with(BANNER_OPEN)) return false;
  text.remove_prefix(BANNER_OPEN.size());
  // With overage refused too, Claude Code leaves the kind out.
  if (text.starts_with(BANNER_LIMIT.substr(1))) return true;
  // The kind is one word: the account's "monthly spend limit" is a refusal
  // with no reset to wait for, not this banner.
  std::size_t kind = 0;
  while (kind < text.size() && kind <= MAX_KIND_BYTES) {
    const auto c = text::decode_utf8(text, kind);
    if (c.valid && text::is_white_space(c.code)) break;
    kind += c.len;
  }
  return kind > 0 && kind <= MAX_KIND_BYTES && text.substr(kind).starts_with(BANNER_LIMIT);
}

std::optional<bool> session_limit_verdict(std::string_view line) {
  if (!may_be_assistant(line)) return std::nullopt;
  const auto record = json::parse(line.begin(), line.end(), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto type = record.find("type");
  if (type == record.end() || !type->is_string() || type->get_ref<const std::string&>() != "assistant") {
    return std::nullopt;
  }
  return is_banner_record(record);
}

bool ends_in_session_limit_banner(std::string_view transcript_text) {
  // The newest assistant record decides; a later real reply ends the window.
  return text::scan::scan_lines_backwards(transcript_text, session_limit_verdict).value_or(false);
}

}  // namespace ckiv::transcript
