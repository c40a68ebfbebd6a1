/*
 * Text helpers that pick typed input out of a user turn and find delivered frames in hook context.
 * classify_user_text turns a slash-command wrapper into "name args"; otherwise it strips
 * local-command caveats and the system-reminder blocks at the start and end. is_injected_text and
 * is_delivery_hook are prefix tests. delivery_frames gathers EVENT and kivc_messages blocks with
 * collect_blocks and merges them by position. The results of text_between and delivery_frames are
 * views into the caller's text.
 */
#include "digest/text.h"

#include <algorithm>

#include "text/unicode.h"

namespace ckiv::digest {

namespace {

constexpr std::string_view REMINDER_OPEN = "<system-reminder>";
constexpr std::string_view REMINDER_CLOSE = "</system-reminder>";

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

struct Block {
  std::size_t start;
  std::string_view text;
};

// Blocks of one kind, each from an opener followed by a blank, a line break
// or ">" to the first closer after the opener's start.
void collect_blocks(std::string_view text, std::string_view open, std::string_view close, std::vector<Block>& out) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = text.find(open, from);
    if (start == std::string_view::npos) return;
    const std::size_t after = start + open.size();
    // An opener at the very end has no room for a separator, so the scan stops.
    if (after >= text.size()) return;
    const char next = text[after];
    // This keeps a longer tag sharing the prefix, such as "<EVENTS>", from being taken for
    // "<EVENT".
    if (next != '\t' && next != '\n' && next != ' ' && next != '>') {
      from = after;
      continue;
    }
    // A missing closer ends the scan, dropping this opener and any after it.
    const std::size_t closer = text.find(close, start);
    if (closer == std::string_view::npos) return;
    const std::size_t end = closer + close.size();
    out.push_back({start, text.substr(start, end - start)});
    // Scanning resumes after the closer, so blocks never overlap and an opener nested inside a
    // block is not collected on its own.
    from = end;
  }
}

}  // namespace

std::optional<std::string_view> text_between(std::string_view text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t body = start + open.size();
  const std::size_t end = text.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(body, end - body);
}

std::string strip_tagged_blocks(std::string_view text, std::string_view open, std::string_view close) {
  std::string out;
  for (;;) {
    const std::size_t start = text.find(open);
    // An opener with no closer after it keeps the rest of the text, opener included. Example:
    // "a<x>b</x>c<x>d" with <x> and </x> gives "ac<x>d".
    const std::size_t end = start == std::string_view::npos ? start : text.find(close, start);
    if (end == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, start));
    text.remove_prefix(end + close.size());
  }
}

std::string strip_system_reminders(std::string_view text) {
  text = trim(text);
  // Each pass drops through the first closer and trims the start again; an unclosed leading
  // reminder stops the loop.
  while (text.starts_with(REMINDER_OPEN)) {
    const std::size_t close = text.find(REMINDER_CLOSE);
    if (close == std::string_view::npos) break;
    text = text::trim_white_space_start(text.substr(close + REMINDER_CLOSE.size()));
  }
  while (text.ends_with(REMINDER_CLOSE)) {
    const std::size_t final_close = text.size() - REMINDER_CLOSE.size();
    const std::size_t open = text.rfind(REMINDER_OPEN);
    // The last opener must end before the final closer; otherwise the text is kept as it is.
    if (open == std::string_view::npos || open + REMINDER_OPEN.size() > final_close) break;
    text = text::trim_white_space_end(text.substr(0, open));
  }
  return std::string(text);
}

std::optional<std::string> command_triple(std::string_view text) {
  const auto name = text_between(text, "<command-name>", "</command-name>");
  if (!name) return std::nullopt;
  const auto args = text_between(text, "<command-args>", "</command-args>").value_or("");
  // Example: name " /model " and args " opus " give "/model opus"; with no args the outer trim
  // drops the trailing blank, giving "/model".
  std::string joined = std::string(trim(*name)) + " " + std::string(trim(args));
  return std::string(trim(joined));
}

std::optional<std::string> classify_user_text(std::string_view text) {
  if (auto command = command_triple(text)) {
    // A command wrapper whose name and args are both blank is no input, and is not passed on to
    // the plain-text rules.
    if (command->empty()) return std::nullopt;
    return command;
  }
  const std::string uncaveated = strip_tagged_blocks(text, "<local-command-caveat>", "</local-command-caveat>");
  std::string rest = strip_system_reminders(uncaveated);
  // Text made only of caveats and reminders is no input.
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool is_injected_text(std::string_view text) {
  const std::string_view head = text::trim_white_space_start(text);
  // Leading whitespace is ignored, but a tag later in the text does not count.
  return head.starts_with("<task-notification>") || head.starts_with("<local-command-stdout>") ||
         head.starts_with("<local-command-stderr>");
}

bool is_delivery_hook(std::string_view hook_name) {
  // "PostToolUse" also covers "PostToolUseFailure".
  return hook_name.starts_with("UserPromptSubmit") || hook_name.starts_with("PreToolUse") ||
         hook_name.starts_with("PostToolUse");
}

std::vector<std::string_view> delivery_frames(std::string_view text) {
  std::vector<Block> blocks;
  collect_blocks(text, "<EVENT", "</EVENT>", blocks);
  const std::size_t events = blocks.size();
  collect_blocks(text, "<kivc_messages", "</kivc_messages>", blocks);
  // Each collect_blocks call yields blocks in rising start order, so merging the two runs puts all
  // frames in text order.
  std::inplace_merge(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(events), blocks.end(),
                     [](const Block& a, const Block& b) { return a.start < b.start; });
  std::vector<std::string_view> frames;
  frames.reserve(blocks.size());
  for (const auto& block : blocks) frames.push_back(block.text);
  return frames;
}

}  // namespace ckiv::digest
