#include "transcript/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace ckiv::transcript {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Read {
  std::vector<std::string> lines;
  int too_long = 0;
  bool error = false;
};

Read read_all(ByteSource& source, std::size_t max_line, std::size_t chunk) {
  LineReader reader(source, max_line, chunk);
  Read out;
  std::string_view line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Status::Line: out.lines.emplace_back(line); break;
      case LineReader::Status::TooLong: ++out.too_long; break;
      case LineReader::Status::End: return out;
      case LineReader::Status::Error: out.error = true; return out;
    }
  }
}

TEST(LineReader, SplitsAcrossChunkBoundaries) {
  const std::string text = "first\r\nsecond line\n\nthird\rx\nlast without feed";
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    StringSource source(text);
    auto read = read_all(source, 1000, chunk);
    EXPECT_THAT(read.lines, ElementsAre("first", "second line", "", "third\rx", "last without feed")) << chunk;
  }
}

TEST(LineReader, PassesOverLinesBeyondTheLimit) {
  const std::string text = "short\n" + std::string(100, 'x') + "\nafter\n" + std::string(50, 'y');
  for (std::size_t chunk : {1u, 8u, 4096u}) {
    StringSource source(text);
    auto read = read_all(source, 20, chunk);
    EXPECT_THAT(read.lines, ElementsAre("short", "after")) << chunk;
    EXPECT_EQ(read.too_long, 2) << chunk;
  }
}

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
  EXPECT_TRUE(read.error);
}

TEST(TranscriptFile, RefusesAnythingButARegularFileWithoutBlocking) {
  const testing::TempDir temp("ckiv-source");
  const std::string& dir = temp.path();
  const std::string fifo = dir + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file_atomic(dir + "/real.jsonl", "a\nb\n"));

  auto opened = TranscriptFile::open(fifo);  // would block forever without O_NONBLOCK
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_THAT(std::get<std::string>(opened), HasSubstr("FIFO"));
  auto as_dir = TranscriptFile::open(dir);
  ASSERT_TRUE(std::holds_alternative<std::string>(as_dir));
  EXPECT_THAT(std::get<std::string>(as_dir), HasSubstr("directory"));
  auto device = TranscriptFile::open("/dev/null");
  ASSERT_TRUE(std::holds_alternative<std::string>(device));
  EXPECT_THAT(std::get<std::string>(device), HasSubstr("device"));
  auto missing = TranscriptFile::open(dir + "/missing.jsonl");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_THAT(std::get<std::string>(missing), HasSubstr("cannot open"));

  auto real = TranscriptFile::open(dir + "/real.jsonl");
  ASSERT_TRUE(std::holds_alternative<TranscriptFile>(real));
  auto read = read_all(std::get<TranscriptFile>(real), 100, 1);
  EXPECT_THAT(read.lines, ElementsAre("a", "b"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ckiv::transcript
