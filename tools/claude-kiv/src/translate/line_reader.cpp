/*
 * Splits a stream into lines without waiting for bytes the writer has not sent. fill takes only
 * what the streambuf already holds, at most 64 KiB, and next scans each chunk for '\n'. Once a
 * line passes the maximum it is no longer kept: head_ keeps its first EDGE bytes, tail_ keeps a
 * rolling window of its last bytes, and the byte count runs on until the line ends.
 */
#include "translate/line_reader.h"

#include <algorithm>
#include <cstring>

namespace ckiv::translate {

namespace {
constexpr std::size_t CHUNK = std::size_t{64} * 1024;
}

bool LineReader::fill() {
  chunk_.clear();
  pos_ = 0;
  // sgetc waits for at least one byte or the end of input; a null buffer counts as the end.
  if (sb_ == nullptr || sb_->sgetc() == std::char_traits<char>::eof()) return false;
  // sgetc made at least one byte available; take what is there without waiting for more.
  std::streamsize avail = sb_->in_avail();
  // in_avail can be 0 or -1 even after sgetc; the lower clamp of 1 still reads the byte sgetc saw.
  auto want = static_cast<std::size_t>(std::clamp<std::streamsize>(avail, 1, CHUNK));
  chunk_.resize(want);
  auto got = sb_->sgetn(chunk_.data(), static_cast<std::streamsize>(want));
  chunk_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return !chunk_.empty();
}

LineReader::Got LineReader::next() {
  line_.clear();
  bool too_long = false;
  std::uint64_t bytes = 0;
  auto dropped = [&](bool unterminated) {
    std::string_view tail = tail_;
    // keep_tail lets tail_ grow to 2*EDGE, so it is cut to its last EDGE bytes only when reported.
    if (tail.size() > EDGE) tail.remove_prefix(tail.size() - EDGE);
    return Got{Kind::TooLong, {}, bytes, unterminated, head_, tail};
  };
  for (;;) {
    if (pos_ >= chunk_.size() && !fill()) {
      // The end with nothing read gives the default End; a last line without '\n' is still
      // returned, marked unterminated.
      if (bytes == 0) return {};
      if (too_long) return dropped(true);
      return {Kind::Line, line_, bytes, true, {}, {}};
    }
    const char* start = chunk_.data() + pos_;
    const std::size_t left = chunk_.size() - pos_;
    const void* feed = std::memchr(start, '\n', left);
    const std::size_t piece = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) : left;
    bytes += piece;
    if (too_long) {
      keep_tail(std::string_view(start, piece));
    } else if (line_.size() + piece > max_) {
      too_long = true;
      head_.assign(line_, 0, std::min(line_.size(), EDGE));
      head_.append(start, std::min(piece, EDGE - head_.size()));
      tail_.clear();
      keep_tail(line_);
      keep_tail(std::string_view(start, piece));
      std::string().swap(line_);  // the bound holds for memory too
    } else {
      line_.append(start, piece);
    }
    pos_ += piece;
    if (feed) {
      // Steps over the '\n', which is neither part of the line nor counted in bytes.
      ++pos_;
      if (too_long) return dropped(false);
      return {Kind::Line, line_, bytes, false, {}, {}};
    }
  }
}

void LineReader::keep_tail(std::string_view piece) {
  if (piece.size() >= EDGE) {
    tail_.assign(piece.substr(piece.size() - EDGE));
    return;
  }
  tail_.append(piece);
  // Trimming only past 2*EDGE keeps erases rare, while tail_ still holds at least its last EDGE
  // bytes.
  if (tail_.size() > 2 * EDGE) tail_.erase(0, tail_.size() - EDGE);
}

}  // namespace ckiv::translate
