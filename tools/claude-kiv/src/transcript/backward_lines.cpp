/*
 * Walks a source's lines from last to first. It reads chunks backward from the end and places each
 * chunk before the partial line carried from the previous read. The text and file entry points
 * only wrap their bytes in a PositionedSource. walk_lines_backward does all the splitting,
 * carriage-return removal, skipping of overlong lines and early stopping.
 */
#include "transcript/backward_lines.h"

#include <string.h>
#include <algorithm>
#include <cstring>

#include "platform/files.h"

namespace ckiv::transcript {

namespace {

// Index of the last line feed before `end`, or npos.
std::size_t last_feed(std::string_view text, std::size_t end) {
#if defined(__GLIBC__)
  // memrchr searches only the first end bytes; when end is 0 it finds nothing.
  const void* feed = ::memrchr(text.data(), '\n', end);
  return feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) : std::string_view::npos;
#else
  return text.substr(0, end).rfind('\n');
#endif
}

std::string_view without_cr(std::string_view line) {
  // Only one carriage return directly before the line feed is removed.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

WalkEnd walk_lines_backward(const PositionedSource& source, const LineVisitor& visit, std::size_t chunk,
                            std::size_t max_line) {
  // A zero chunk is raised to one so each step reads at least one byte.
  chunk = std::max<std::size_t>(chunk, 1);
  std::uint64_t pos = source.size;  // bytes before `pos` are not read yet
  // buf holds the unread-so-far start of the current line: file bytes
  // [pos, pos + carry) with no line feed among them.
  std::string buf;
  std::size_t carry = 0;
  bool skipping = false;  // the current line outgrew max_line: find its start, visit nothing
  while (pos > 0) {
    // Read at least as much as is carried, so a long line costs linear copying.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pos, std::max(chunk, carry)));
    // next holds the new bytes followed by the carried bytes, so text spans file bytes from pos -
    // want up to pos + carry contiguously.
    std::string next(want + carry, '\0');
    const auto got = source.read_at(next.data(), want, pos - want);
    // A short read means the source no longer holds size bytes; lines could not be placed, so the
    // walk ends.
    if (!got || *got != want) return WalkEnd::ReadFailed;
    std::memcpy(next.data() + want, buf.data(), carry);
    buf = std::move(next);
    pos -= want;

    std::string_view text(buf.data(), want + carry);
    std::size_t end = text.size();
    // With chunk 4 over "ab\ncd\n", the first read takes "\ncd\n", visits "" then "cd" and carries
    // nothing. The second reads "ab" and finds no feed, so "ab" is visited after the loop.
    for (;;) {
      const auto at = last_feed(text, end);
      if (at == std::string_view::npos) break;
      const std::size_t len = end - at - 1;
      // The segment after the first feed found while skipping is the start of the overlong line,
      // so it is dropped and skipping ends.
      if (skipping) {
        skipping = false;
      } else if (len <= max_line && visit(without_cr(text.substr(at + 1, len)))) {
        return WalkEnd::Stopped;
      }
      end = at;
    }
    // Bytes before the buffer's first feed begin a line whose start is still unread.
    carry = end;
    // A carry beyond max_line is discarded rather than held, bounding memory; the rest of that
    // line is then passed over.
    if (skipping || carry > max_line) {
      skipping = true;
      carry = 0;
    }
    buf.resize(carry);
  }
  // Once pos reaches 0, the carried bytes are the source's first line, which has no feed before
  // it.
  if (!skipping && carry > 0 && visit(without_cr(std::string_view(buf.data(), carry)))) return WalkEnd::Stopped;
  return WalkEnd::Exhausted;
}

WalkEnd walk_text_lines_backward(std::string_view text, const LineVisitor& visit, std::size_t chunk,
                                 std::size_t max_line) {
  const PositionedSource source{text.size(),
                                [text](char* buf, std::size_t n, std::uint64_t offset) -> std::optional<std::size_t> {
                                  // Reading past the end yields zero bytes, which
                                  // walk_lines_backward treats as a failed read.
                                  if (offset >= text.size()) return 0;
                                  const auto from = static_cast<std::size_t>(offset);
                                  const std::size_t take = std::min(n, text.size() - from);
                                  std::memcpy(buf, text.data() + from, take);
                                  return take;
                                }};
  return walk_lines_backward(source, visit, chunk, max_line);
}

std::optional<WalkEnd> walk_file_lines_backward(const std::string& path, const LineVisitor& visit, std::size_t chunk,
                                                std::uint64_t* size) {
  auto file = platform::RegularFile::open(path);
  if (!file) return std::nullopt;
  if (size != nullptr) *size = file->size();
  // The reader captures file by reference; the file outlives every read made during this call.
  const PositionedSource source{file->size(), [&file](char* buf, std::size_t n, std::uint64_t offset) {
                                  const auto got = file->read_at(buf, n, offset);
                                  return got ? std::optional<std::size_t>(*got) : std::nullopt;
                                }};
  // max_line keeps its default here.
  return walk_lines_backward(source, visit, chunk);
}

}  // namespace ckiv::transcript
