/*
 * Tests for reading lines from the end of a text or file toward its start.
 * walk_text_lines_backward and walk_lines_backward read fixed-size chunks from a PositionedSource
 * and hand each line, newest first, to a visitor that returns true to stop. They report whether
 * the walk was exhausted, stopped, or ended by a failed read. Results are checked against the
 * whole-text scan in text::scan, lines over the byte limit are passed over whole, and
 * walk_file_lines_backward accepts only regular files, returning nullopt for anything else.
 */
#include "transcript/backward_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "text/scan.h"

namespace ckiv::transcript {
namespace {

using ::testing::ElementsAre;

// Every line visited, newest first.
std::vector<std::string> all_lines(std::string_view text, std::size_t chunk, std::size_t max_line = MAX_LINE_BYTES) {
  std::vector<std::string> lines;
  // The visitor never asks to stop, so every line is collected and the walk must end Exhausted.
  const auto end = walk_text_lines_backward(
      text,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return false;
      },
      chunk, max_line);
  EXPECT_EQ(end, WalkEnd::Exhausted);
  return lines;
}

// Reference result from scan_lines_backwards over the whole text; returning nullopt lets that scan
// go on.
std::vector<std::string> whole_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  text::scan::scan_lines_backwards(text, [&](std::string_view line) -> std::optional<bool> {
    lines.emplace_back(line);
    return std::nullopt;
  });
  return lines;
}

TEST(BackwardLines, SameLinesAsTheWholeTextScanAtEveryChunkSize) {
  // Fixed cases cover empty text, lone feeds, CRLF and a bare "\r" inside a line; 300 random texts
  // of up to 199 bytes follow, over an alphabet dense in line breaks.
  const std::vector<std::string> fixed = {
      "", "\n", "\n\n", "a", "a\n", "\na", "ab\r\ncd\r\n", "\r\n", "x\ry\n", "line one\nline two\n\nlast without feed"};
  std::mt19937 rng(11);
  std::vector<std::string> texts = fixed;
  const char alphabet[] = {'a', 'b', '\n', '\r', ' ', '{', '}'};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const auto size = rng() % 200;
    for (unsigned i = 0; i < size; ++i) text += alphabet[rng() % sizeof alphabet];
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    const auto expected = whole_text_lines(text);
    // A one-byte chunk splits every line across reads, while 65536 covers each text in a single
    // read.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 65536u}) {
      ASSERT_EQ(all_lines(text, chunk), expected) << "chunk " << chunk << ": " << text;
    }
  }
}

TEST(BackwardLines, StopsAtTheVisitorsAnswerWithoutReadingFurther) {
  // A 1 MiB line sits well before the last lines, so any read reaching it would show in
  // lowest_read.
  const std::string text = std::string(1 << 20, 'x') + "\nolder\nnewest\n";
  std::uint64_t lowest_read = text.size();
  // The source records the lowest offset asked for and copies straight from the string.
  const PositionedSource source{text.size(),
                                [&](char* buf, std::size_t n, std::uint64_t offset) -> std::optional<std::size_t> {
                                  lowest_read = std::min(lowest_read, offset);
                                  std::memcpy(buf, text.data() + offset, n);
                                  return n;
                                }};
  std::vector<std::string> seen;
  EXPECT_EQ(walk_lines_backward(
                source,
                [&](std::string_view line) {
                  seen.emplace_back(line);
                  return line == "newest";
                },
                16),
            WalkEnd::Stopped);
  // The text ends in a feed, so the first line seen is the empty one after it, then "newest",
  // where the visitor stops.
  EXPECT_THAT(seen, ElementsAre("", "newest"));
  // With 16-byte chunks, stopping at "newest" must need at most two chunks from the end.
  EXPECT_GE(lowest_read, text.size() - 32) << "only the last chunks were read";
}

TEST(BackwardLines, ALineLongerThanTheLimitIsPassedOverWhole) {
  // A limit of 50 drops the 100-byte line; the rest arrive newest first, including the empty line
  // after the last feed.
  const std::string text = "first\n" + std::string(100, 'L') + "\nlast\n";
  for (std::size_t chunk : {1u, 8u, 64u, 4096u}) {
    EXPECT_THAT(all_lines(text, chunk, 50), ElementsAre("", "last", "first")) << chunk;
  }
  // An over-long line at the very start or the very end of the text is dropped the same way.
  EXPECT_THAT(all_lines(std::string(100, 'L') + "\nlast", 8, 50), ElementsAre("last"));
  EXPECT_THAT(all_lines("short\n" + std::string(100, 'L'), 8, 50), ElementsAre("short"));
}

TEST(BackwardLines, AReadThatFailsOrComesUpShortEndsTheWalk) {
  // A 100-byte source whose every read fails.
  const PositionedSource failing{
      100, [](char*, std::size_t, std::uint64_t) -> std::optional<std::size_t> { return std::nullopt; }};
  EXPECT_EQ(walk_lines_backward(failing, [](std::string_view) { return false; }), WalkEnd::ReadFailed);
  // The file shrank after its size was taken.
  const PositionedSource shrunk{100, [](char*, std::size_t, std::uint64_t) -> std::optional<std::size_t> { return 0; }};
  EXPECT_EQ(walk_lines_backward(shrunk, [](std::string_view) { return false; }), WalkEnd::ReadFailed);
}

TEST(BackwardLines, FilesAreReadBackwardAndOnlyRegularOnes) {
  e2e::Sandbox box;
  // A chunk of 4 is smaller than the file, so lines cross chunk edges; with no final feed, "three"
  // comes first and no empty line precedes it.
  box.write_home("t.jsonl", "one\ntwo\nthree");
  std::vector<std::string> seen;
  const auto walked = walk_file_lines_backward(
      box.home() + "/t.jsonl",
      [&](std::string_view line) {
        seen.emplace_back(line);
        return false;
      },
      4);
  EXPECT_EQ(walked, WalkEnd::Exhausted);
  EXPECT_THAT(seen, ElementsAre("three", "two", "one"));

  const std::string fifo = box.home() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a directory, a device and a missing path each give nullopt rather than a walk result.
  for (const std::string& path : {fifo, box.home(), std::string("/dev/zero"), box.home() + "/none"}) {
    EXPECT_EQ(walk_file_lines_backward(path, [](std::string_view) { return false; }), std::nullopt) << path;
  }
}

}  // namespace
}  // namespace ckiv::transcript
