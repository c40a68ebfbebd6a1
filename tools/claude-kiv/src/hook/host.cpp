/*
 * Gives HookHost the operations that have bodies of their own, all built on read_state and
 * read_from, and computes the cursors of a ReadFrom.
 */
#include "hook/host.h"

namespace ckiv::hook {

ReadFrom read_from_bytes(std::string raw, std::uint64_t offset) {
  const auto feed = raw.rfind('\n');
  ReadFrom read;
  read.offset = offset;
  read.end = offset + raw.size();
  // With offset 100 and raw "ab\ncd", end is 105 and the last feed at index 2 gives lines_end 103;
  // with no feed lines_end stays 100.
  read.lines_end = feed == std::string::npos ? offset : offset + feed + 1;
  read.text = std::move(raw);
  return read;
}

tl::expected<OptText, std::string> HookHost::read_state_within(const std::string& rel_path, std::size_t max_bytes) {
  auto text = read_state(rel_path);
  // Only text present and over the bound is refused; an absent file still answers an absent value,
  // not an error.
  if (text && text->size() > max_bytes) return tl::unexpected(larger_than(max_bytes));
  return text;
}

std::string larger_than(std::size_t max_bytes) { return "larger than " + std::to_string(max_bytes) + " bytes"; }

std::optional<ReadFrom> HookHost::read_from_within(const std::string& path, std::uint64_t offset,
                                                   std::size_t max_bytes) const {
  auto read = read_from(path, offset);
  if (!read || read->text.size() <= max_bytes) return read;
  // The text is cut to max_bytes and the cursors are recomputed from it, as if only those bytes
  // had been read at the same offset.
  read->text.resize(max_bytes);
  return read_from_bytes(std::move(read->text), read->offset);
}

std::optional<std::uint64_t> HookHost::read_lines_backward(const std::string& path, const LineVisitor& visit) const {
  const auto read = read_from(path, 0);
  // Either an unreadable file or a walk that ends in ReadFailed answers nullopt.
  if (!read || transcript::walk_text_lines_backward(read->text, visit) == transcript::WalkEnd::ReadFailed) {
    return std::nullopt;
  }
  return read->end;
}

}  // namespace ckiv::hook
