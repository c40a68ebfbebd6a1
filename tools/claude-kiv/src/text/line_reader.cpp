#include "text/line_reader.h"

#include <algorithm>
#include <cstring>

namespace ckiv::text {

std::optional<std::size_t> StringSource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min(size, text_.size());
  std::memcpy(buf, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

std::optional<std::size_t> StreamSource::read(char* buf, std::size_t size) {
  if (sb_ == nullptr || size == 0 || sb_->sgetc() == std::char_traits<char>::eof()) return 0;
  // sgetc made at least one byte available; take what is there without waiting for more.
  const std::streamsize avail = sb_->in_avail();
  const auto want = std::clamp<std::streamsize>(avail, 1, static_cast<std::streamsize>(size));
  const auto got = sb_->sgetn(buf, want);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool LineReader::fill() {
  if (at_end_ || failed_) return false;
  // What is left is part of one line: moved to the front, it costs little and
  // the buffer's bytes in use never reach beyond the longest line and a chunk.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (size_ - end_ < chunk_) {
    // Doubling keeps refills rare; the limit keeps a long line from doubling past it.
    const std::size_t cap = std::max(max_line_ + chunk_, end_ + chunk_);
    size_ = std::min(std::max(size_ * 2, end_ + chunk_), cap);
    auto grown = std::make_unique_for_overwrite<char[]>(size_);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
  }
  // A chunk at a time: only the pages a line reaches ever hold memory.
  const auto got = source_.read(buf_.get() + end_, std::min(size_ - end_, chunk_));
  if (!got) {
    failed_ = true;
    return false;
  }
  if (*got == 0) {
    at_end_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

LineReader::Got LineReader::next() {
  std::uint64_t dropped = 0;  // bytes of a line over the limit passed over so far
  for (;;) {
    const std::size_t unscanned = end_ - start_ - scanned_;
    const void* feed = unscanned > 0 ? std::memchr(buf_.get() + start_ + scanned_, '\n', unscanned) : nullptr;
    if (feed != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - buf_.get());
      const std::string_view line(buf_.get() + start_, at - start_);
      start_ = at + 1;
      scanned_ = 0;
      if (dropped > 0 || line.size() > max_line_) return too_long(line, dropped, false);
      return whole(line, false);
    }
    scanned_ = end_ - start_;
    if (scanned_ > max_line_) {
      // Over the limit: keep its ends, drop what is held and read on to the line's end.
      pass_over(std::string_view(buf_.get() + start_, scanned_), dropped);
      dropped += scanned_;
      start_ = end_;
      scanned_ = 0;
    }
    if (!fill()) {
      if (failed_) return {.kind = Kind::Error};
      const std::string_view rest(buf_.get() + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      if (dropped > 0 || rest.size() > max_line_) return too_long(rest, dropped, true);
      if (rest.empty()) return {};
      return whole(rest, true);
    }
  }
}

LineReader::Got LineReader::whole(std::string_view line, bool unterminated) const {
  Got got{.kind = Kind::Line, .line = line, .bytes = line.size(), .unterminated = unterminated};
  if (end_kind_ == LineEnd::CrLf && got.line.ends_with('\r')) got.line.remove_suffix(1);
  return got;
}

LineReader::Got LineReader::too_long(std::string_view piece, std::uint64_t dropped, bool unterminated) {
  Got got{.kind = Kind::TooLong, .bytes = dropped + piece.size(), .unterminated = unterminated};
  if (dropped == 0) {
    // Still whole in the buffer: its ends are views into it.
    got.head = piece.substr(0, EDGE);
    got.tail = piece.substr(piece.size() - std::min(piece.size(), EDGE));
    return got;
  }
  pass_over(piece, dropped);
  got.head = head_;
  got.tail = tail_;
  if (got.tail.size() > EDGE) got.tail.remove_prefix(got.tail.size() - EDGE);
  return got;
}

void LineReader::pass_over(std::string_view piece, std::uint64_t dropped) {
  if (dropped == 0) {
    head_.clear();
    tail_.clear();
  }
  if (head_.size() < EDGE) head_.append(piece.substr(0, EDGE - head_.size()));
  keep_tail(piece);
}

void LineReader::keep_tail(std::string_view piece) {
  if (piece.size() >= EDGE) {
    tail_.assign(piece.substr(piece.size() - EDGE));
    return;
  }
  tail_.append(piece);
  if (tail_.size() > 2 * EDGE) tail_.erase(0, tail_.size() - EDGE);
}

}  // namespace ckiv::text
