/*
 * Reads Claude Code transcript lines as JSON views without building a parsed document.
 * `parse_record` trims a line and accepts it only when exactly one JSON value fills it.
 * `read_head` then picks the fields readers need in one pass over the top-level members.
 * `read_message`, `content_texts`, `compact_trigger` and `read_hook_attachment` read deeper parts
 * from the views `read_head` returns. Every view points into the original line, so that text must
 * outlive them.
 */
#include "transcript/records.h"

#include "text/unicode.h"

namespace ckiv::transcript {

std::optional<JsonView> parse_record(std::string_view line) {
  line = text::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  const auto span = scan_json_value(line);
  // Trailing text after the value, as in `{"a":1} x`, rejects the whole line.
  if (!span || detail::skip_ws(line, span->end) != line.size()) return std::nullopt;
  return JsonView(line.substr(span->begin, span->end - span->begin));
}

RecordHead read_head(JsonView record) {
  RecordHead head;
  // Later duplicates win, as in a parsed document.
  record.for_each_member([&](std::string_view key, JsonView value) {
    // A repeated key overwrites the field even with absence: `"uuid":"a"` then `"uuid":1` leaves
    // uuid absent.
    if (key_equals(key, "type")) {
      head.type = value.string().value_or("");
    } else if (key_equals(key, "uuid")) {
      // The raw JSON string view is kept, not its decoded text.
      head.uuid = value.is_string() ? std::optional(value) : std::nullopt;
    } else if (key_equals(key, "timestamp")) {
      head.timestamp = value.string();
    } else if (key_equals(key, "message")) {
      head.message = value.is_object() ? std::optional(value) : std::nullopt;
    } else if (key_equals(key, "attachment")) {
      head.attachment = value.is_object() ? std::optional(value) : std::nullopt;
    } else if (key_equals(key, "subtype")) {
      head.subtype = value.string().value_or("");
    } else if (key_equals(key, "isApiErrorMessage")) {
      head.is_api_error = value.is_true();
    } else if (key_equals(key, "isMeta")) {
      head.is_meta = value.is_true();
    } else if (key_equals(key, "isCompactSummary")) {
      head.is_compact_summary = value.is_true();
    } else if (key_equals(key, "requestSessionId")) {
      // A missing, non-string or empty value all mean no fork copy.
      head.is_fork_copy = !value.string().value_or("").empty();
    } else if (key_equals(key, "compactMetadata")) {
      head.compact_metadata = value.is_object() ? std::optional(value) : std::nullopt;
    }
  });
  return head;
}

Message read_message(JsonView message) {
  Message result;
  message.for_each_member([&](std::string_view key, JsonView value) {
    if (key_equals(key, "role")) {
      result.role = value.string().value_or("");
    } else if (key_equals(key, "content")) {
      // Content is kept whatever its JSON kind; `content_texts` reads only lists.
      result.content = value;
    }
  });
  return result;
}

std::vector<std::string> content_texts(JsonView content) {
  std::vector<std::string> texts;
  content.for_each_element([&](JsonView item) {
    // An item without a string "type" compares unequal to "text" and is skipped, as is a text item
    // without a string "text".
    if (item.string_at("type") != "text") return;
    if (auto text = item.string_at("text")) texts.push_back(std::move(*text));
  });
  return texts;
}

std::optional<std::string> compact_trigger(const RecordHead& head) {
  if (head.type != "system" || head.subtype != "compact_boundary") return std::nullopt;
  // A boundary without metadata gives "" rather than absent, so callers can still tell a boundary
  // from other records.
  if (!head.compact_metadata) return std::string();
  return head.compact_metadata->string_at("trigger").value_or("");
}

HookAttachment read_hook_attachment(JsonView attachment) {
  HookAttachment result;
  attachment.for_each_member([&](std::string_view key, JsonView value) {
    if (key_equals(key, "type")) {
      result.type = value.string().value_or("");
    } else if (key_equals(key, "hookName")) {
      // Absent when "hookName" is missing or not a string.
      result.hook_name = value.string();
    } else if (key_equals(key, "content")) {
      result.content = value;
    } else if (key_equals(key, "stdout")) {
      result.stdout_value = value;
    }
  });
  return result;
}

}  // namespace ckiv::transcript
