/*
 * Turns a JSON-lines transcript chunk into what the end-of-turn scan sends. complete_line_prefix
 * holds back a trailing partial line. assistant_texts_from_jsonl or assistant_line_texts pull the
 * non-empty text items of assistant records, and plan_dispatch splits those texts into commune
 * bodies and tag sections. Order is kept throughout, so sends and communes follow the transcript.
 */
#include "tag_scan/plan.h"

#include <cstring>

#include "transcript/records.h"

namespace ckiv::tag_scan {

DispatchPlan plan_dispatch(const std::vector<std::string>& texts) {
  DispatchPlan plan;
  for (const auto& text : texts) {
    // A commune is meant for the agent's own file: none of its tags fire.
    if (auto body = commune_body(text)) {
      plan.communes.push_back(std::move(*body));
      continue;
    }
    auto sections = parse_tag_sections(text);
    for (auto& section : sections) plan.sends.push_back(std::move(section));
  }
  return plan;
}

std::pair<std::string_view, std::size_t> complete_line_prefix(std::string_view chunk) {
  if (chunk.empty()) return {{}, 0};
  const void* feed = ::memrchr(chunk.data(), '\n', chunk.size());
  if (feed == nullptr) return {{}, 0};
  // The length counts the line feed itself: for "a\nb" the feed sits at 1, so the prefix is "a\n"
  // of length 2 and "b" waits.
  const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - chunk.data()) + 1;
  return {chunk.substr(0, length), length};
}

namespace {

void append_assistant_texts(const transcript::RecordHead& head, std::vector<std::string>& texts) {
  if (head.type != "assistant" || !head.message) return;
  const auto message = transcript::read_message(*head.message);
  // The role must also be assistant and the content an array, so string content yields no texts.
  if (message.role != "assistant" || !message.content || !message.content->is_array()) return;
  for (auto& text : transcript::content_texts(*message.content)) {
    if (!text.empty()) texts.push_back(std::move(text));
  }
}

}  // namespace

std::vector<std::string> assistant_texts_from_jsonl(std::string_view chunk) {
  std::vector<std::string> texts;
  transcript::for_each_line(chunk, [&](std::string_view line) {
    const auto record = transcript::parse_record(line);
    if (record) append_assistant_texts(transcript::read_head(*record), texts);
  });
  return texts;
}

LineTexts assistant_line_texts(std::string_view line) {
  LineTexts found;
  const auto record = transcript::parse_record(line);
  if (!record) return found;
  const auto head = transcript::read_head(*record);
  if (head.uuid) found.uuid = head.uuid->string().value_or("");
  found.fork_copy = head.is_fork_copy;
  append_assistant_texts(head, found.texts);
  return found;
}

}  // namespace ckiv::tag_scan
