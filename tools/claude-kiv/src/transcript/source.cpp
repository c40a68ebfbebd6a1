#include "transcript/source.h"

#include <algorithm>
#include <cstring>

namespace ckiv::transcript {

std::variant<TranscriptFile, std::string> TranscriptFile::open(const std::string& path) {
  auto file = platform::RegularFile::open(path);
  if (file) return TranscriptFile(std::move(*file));
  const auto& failure = file.error();
  switch (failure.step) {
    case platform::OpenFailure::Step::open: return std::string("cannot open ") + path + ": " + std::strerror(failure.err);
    case platform::OpenFailure::Step::stat: return std::string("cannot read ") + path + ": " + std::strerror(failure.err);
    case platform::OpenFailure::Step::kind: break;
  }
  return path + " is " + std::string(failure.kind_name()) + ", not a regular transcript file";
}

std::optional<std::size_t> TranscriptFile::read(char* buf, std::size_t size) {
  const auto got = file_.read_at(buf, size, offset_);
  if (!got) return std::nullopt;
  offset_ += *got;
  return *got;
}

std::optional<std::size_t> StringSource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min(size, text_.size());
  std::memcpy(buf, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

bool LineReader::fill() {
  if (at_end_ || failed_) return false;
  if (start_ > 0 && (start_ == end_ || buf_.size() - end_ < chunk_)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < chunk_) {
    // Doubling keeps refills rare; the limit keeps a long line from doubling past it.
    const std::size_t cap = std::max(max_line_ + chunk_, end_ + chunk_);
    buf_.resize(std::min(std::max(buf_.size() * 2, end_ + chunk_), cap));
  }
  const auto got = source_.read(buf_.data() + end_, buf_.size() - end_);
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

LineReader::Status LineReader::next(std::string_view& line) {
  bool skipping = false;
  for (;;) {
    const char* from = buf_.data() + start_ + scanned_;
    const void* feed = std::memchr(from, '\n', end_ - start_ - scanned_);
    if (feed != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - buf_.data());
      line = std::string_view(buf_.data() + start_, at - start_);
      start_ = at + 1;
      scanned_ = 0;
      if (skipping || line.size() > max_line_) return Status::TooLong;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return Status::Line;
    }
    scanned_ = end_ - start_;
    if (scanned_ > max_line_) {
      // Over the limit: drop what is held and read on to the line's end.
      skipping = true;
      start_ = end_;
      scanned_ = 0;
    }
    if (!fill()) {
      if (failed_) return Status::Error;
      if (skipping) {
        start_ = end_;
        scanned_ = 0;
        return Status::TooLong;
      }
      if (start_ == end_) return Status::End;
      if (end_ - start_ > max_line_) {
        start_ = end_;
        scanned_ = 0;
        return Status::TooLong;
      }
      line = std::string_view(buf_.data() + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return Status::Line;
    }
  }
}

}  // namespace ckiv::transcript
