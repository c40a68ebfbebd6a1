/*
 * Tests for LineReader, which pulls bytes from a ByteSource in chunks of a chosen size and hands
 * out one result per next() call, splitting on LF or CRLF. A line longer than the limit is skipped
 * but reported as TooLong, with its byte count and its first and last EDGE bytes. A line cut off
 * by the end of input is flagged unterminated; after the end, further calls keep returning End,
 * and a failed read returns Error. StreamSource adapts a std::istream, and the last test checks
 * that it hands out every buffered whole line before asking for more bytes.
 */
#include "text/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <istream>
#include <string>
#include <vector>

namespace ckiv::text {
namespace {

using ::testing::ElementsAre;

struct Read {
  std::vector<std::string> lines;
  std::vector<LineReader::Got> dropped;  // head and tail copied into the strings below
  std::vector<std::pair<std::string, std::string>> ends;
  bool error = false;
};

// Drains the reader until End or Error, sorting each result by kind; line ends default to CRLF
// here.
Read read_all(ByteSource& source, std::size_t max_line, std::size_t chunk, LineEnd end = LineEnd::CrLf) {
  LineReader reader(source, max_line, end, chunk);
  Read out;
  for (;;) {
    const auto got = reader.next();
    switch (got.kind) {
      case LineReader::Kind::Line: out.lines.emplace_back(got.line); break;
      case LineReader::Kind::TooLong:
        out.dropped.push_back(got);
        out.ends.emplace_back(got.head, got.tail);
        break;
      case LineReader::Kind::End: return out;
      case LineReader::Kind::Error: out.error = true; return out;
    }
  }
}

TEST(LineReader, SplitsAcrossChunkBoundaries) {
  // With CRLF ends, a "\r" inside a line stays and the trailing "\r" at the very end is stripped;
  // with LF ends, every "\r" is kept.
  const std::string text = "first\r\nsecond line\n\nthird\rx\nlast without feed\r";
  // A chunk of one byte splits every CRLF across two reads.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    StringSource crlf(text);
    EXPECT_THAT(read_all(crlf, 1000, chunk).lines,
                ElementsAre("first", "second line", "", "third\rx", "last without feed"))
        << chunk;
    StringSource lf(text);
    EXPECT_THAT(read_all(lf, 1000, chunk, LineEnd::Lf).lines,
                ElementsAre("first\r", "second line", "", "third\rx", "last without feed\r"))
        << chunk;
  }
}

TEST(LineReader, PassesOverLinesBeyondTheLimitAndTellsThemByLengthAndEnds) {
  const std::size_t edge = LineReader::EDGE;
  // The big line is 3 * EDGE + 2 bytes, so its head and tail cannot overlap.
  const std::string big = "<" + std::string(3 * edge, 'x') + ">";
  const std::string text = "short\n" + big + "\nafter\n" + std::string(50, 'y');
  for (std::size_t chunk : {1u, 8u, 4096u, 1u << 16}) {
    StringSource source(text);
    // A limit of 20 drops both the big line and the unterminated 50 y's, and every chunk size from
    // 1 byte to 64 KiB must agree.
    auto read = read_all(source, 20, chunk);
    EXPECT_THAT(read.lines, ElementsAre("short", "after")) << chunk;
    ASSERT_EQ(read.dropped.size(), 2u) << chunk;
    // bytes counts the line's content without its line feed.
    EXPECT_EQ(read.dropped[0].bytes, big.size()) << chunk;
    EXPECT_FALSE(read.dropped[0].unterminated) << chunk;
    EXPECT_EQ(read.ends[0].first, big.substr(0, edge)) << chunk;
    EXPECT_EQ(read.ends[0].second, big.substr(big.size() - edge)) << chunk;
    EXPECT_EQ(read.dropped[1].bytes, 50u) << chunk;
    EXPECT_TRUE(read.dropped[1].unterminated) << chunk;
    // When a dropped line fits within EDGE, head and tail are each the whole line.
    EXPECT_EQ(read.ends[1].first, std::string(50, 'y')) << chunk;
    EXPECT_EQ(read.ends[1].second, std::string(50, 'y')) << chunk;
  }
}

TEST(LineReader, CountsALinesBytesAndSaysWhenTheInputEndedInsideIt) {
  StringSource source("ab\r\ncd");
  // This constructor's default line end keeps the "\r", unlike read_all's CRLF default.
  LineReader reader(source, 100);
  const auto first = reader.next();
  EXPECT_EQ(first.line, "ab\r");
  // The kept "\r" is counted, giving 3.
  EXPECT_EQ(first.bytes, 3u);
  EXPECT_FALSE(first.unterminated);
  const auto last = reader.next();
  EXPECT_EQ(last.line, "cd");
  EXPECT_TRUE(last.unterminated);
  EXPECT_EQ(reader.next().kind, LineReader::Kind::End);
  EXPECT_EQ(reader.next().kind, LineReader::Kind::End);
}

// Serves "one\ntw" on the first read, then fails every later read.
class FailingSource : public ByteSource {
 public:
  std::optional<std::size_t> read(char* buf, std::size_t size) override {
    if (served_) return std::nullopt;
    served_ = true;
    const std::string_view text = "one\ntw";
    const std::size_t n = std::min(size, text.size());
    std::copy_n(text.data(), n, buf);
    return n;
  }

 private:
  bool served_ = false;
};

TEST(LineReader, ReportsAReadError) {
  FailingSource source;
  auto read = read_all(source, 100, 64);
  EXPECT_THAT(read.lines, ElementsAre("one"));
  // "tw" never comes out as a line; the error is reported instead of the unterminated tail.
  EXPECT_TRUE(read.error);
}

// A pipe's bytes as they arrive, one piece at a time; notes how many lines
// the reader had handed out whenever it asked for the next piece.
class ArrivingBuf : public std::streambuf {
 public:
  // Keeps a reference to the test's counter so each underflow can record how many lines had been
  // handed out at that moment; the counter must outlive the buffer.
  ArrivingBuf(std::vector<std::string> pieces, const std::size_t& lines_seen)
      : pieces_(std::move(pieces)), lines_seen_(lines_seen) {}
  std::vector<std::size_t> asked_after;

 protected:
  // Each call exposes the whole next piece as the get area and returns its first byte without
  // consuming it.
  int_type underflow() override {
    asked_after.push_back(lines_seen_);
    if (next_ == pieces_.size()) return traits_type::eof();
    auto& piece = pieces_[next_++];
    setg(piece.data(), piece.data(), piece.data() + piece.size());
    return traits_type::to_int_type(piece[0]);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  const std::size_t& lines_seen_;
};

TEST(StreamSource, AnswersEveryWholeLineBeforeWaitingForMoreBytes) {
  std::size_t lines_seen = 0;
  ArrivingBuf buf({"one\ntw", "o\nthree\nfour\n", "five"}, lines_seen);
  std::istream in(&buf);
  StreamSource source(in);
  LineReader reader(source, 100, LineEnd::Lf, 64);
  std::vector<std::string> lines;
  for (auto got = reader.next(); got.kind == LineReader::Kind::Line; got = reader.next()) {
    lines.emplace_back(got.line);
    // Updating the counter after each line makes asked_after show when the reader asked for more:
    // 0 before any line, 1 after "one" because "tw" is partial, then 4 once "two", "three" and
    // "four" are out.
    lines_seen = lines.size();
  }
  EXPECT_THAT(lines, ElementsAre("one", "two", "three", "four", "five"));
  // The last asks come after "four": "five" has no line feed yet.
  EXPECT_THAT(buf.asked_after, ElementsAre(0u, 1u, 4u, 4u));
}

}  // namespace
}  // namespace ckiv::text
