#pragma once
// Claude Code transcript records: one JSON object per line, UTF-8, the last
// line possibly incomplete while the session writes. Readers skip blank lines
// and lines that are not JSON, and ignore record kinds and fields they do not know.
//
//   transcript::for_each_line(chunk, [&](std::string_view line) {
//     auto record = transcript::parse_record(line);
//     if (!record) return;                       // blank or not JSON
//     auto head = transcript::read_head(*record);
//     if (head.type == "assistant" && head.message) {
//       for (auto& text : transcript::content_texts(*transcript::read_message(*head.message).content)) ...
//     }
//   });

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/json_scan.h"

namespace ckiv::transcript {

// Visits each line of `text` (a line feed ends a line, a carriage return just
// before it is dropped); a last line without a line feed is visited too.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
  }
}

// The line trimmed of Unicode white space; absent when that leaves nothing or
// the rest is not one JSON value. The view points into `line`.
std::optional<JsonView> parse_record(std::string_view line);

// The top-level fields every reader starts from, read in one pass over the record.
struct RecordHead {
  std::string type;                      // "" when absent or not a string
  std::optional<JsonView> uuid;          // when a string: the record's own id, kept by the copies a fork makes
  std::optional<std::string> timestamp;  // when a string
  std::optional<JsonView> message;       // when an object
  std::optional<JsonView> attachment;    // when an object
  std::string subtype;                   // of "system" records; "" otherwise
  bool is_api_error = false;             // "isApiErrorMessage" is true: a synthetic error turn
  bool is_meta = false;                  // "isMeta" is true: Claude Code wrote it, nobody typed it
  bool is_compact_summary = false;       // "isCompactSummary" is true: the summary after a compaction
  std::optional<JsonView> compact_metadata;
  // "requestSessionId" is a non-empty string: a fork copied this record from
  // the session it names (the fork's own records carry none).
  bool is_fork_copy = false;
};
// For a record that is no object, everything reads as absent.
RecordHead read_head(JsonView record);

struct Message {
  std::string role;                 // "" when absent or not a string
  std::optional<JsonView> content;  // a string or a list of items, as found
};
Message read_message(JsonView message);

// The "text" strings of the "text" items of a content list, in order; empty
// for a content that is no list.
std::vector<std::string> content_texts(JsonView content);

// A "compact_boundary" system record: its compactMetadata.trigger ("auto",
// "manual"), "" when it has none; absent for any other record.
std::optional<std::string> compact_trigger(const RecordHead& head);

// A hook attachment: "type" ("hook_success" for a hook that ran), "hookName"
// ("PreToolUse:Read"), the context it added ("content": a string or a list
// of strings) and its raw output ("stdout").
struct HookAttachment {
  std::string type;
  std::optional<std::string> hook_name;
  std::optional<JsonView> content;
  std::optional<JsonView> stdout_value;
};
HookAttachment read_hook_attachment(JsonView attachment);

}  // namespace ckiv::transcript
