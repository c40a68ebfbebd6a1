/*
 * Checks that TranscriptFile::open refuses a FIFO, a directory, a character device and a missing
 * path, each with an error naming the reason. It also checks that a regular file it opens can be
 * read line by line through text::LineReader.
 */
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

TEST(TranscriptFile, RefusesAnythingButARegularFileWithoutBlocking) {
  const testing::TempDir temp("ckiv-source");
  const std::string& dir = temp.path();
  const std::string fifo = dir + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file_atomic(dir + "/real.jsonl", "a\nb\n"));

  auto opened = TranscriptFile::open(fifo);  // would block forever without O_NONBLOCK
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("FIFO"));
  // Passing the temporary directory itself must fail with a message that mentions a directory.
  auto as_dir = TranscriptFile::open(dir);
  ASSERT_FALSE(as_dir);
  EXPECT_THAT(as_dir.error(), HasSubstr("directory"));
  auto device = TranscriptFile::open("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_THAT(device.error(), HasSubstr("device"));
  auto missing = TranscriptFile::open(dir + "/missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("cannot open"));

  auto real = TranscriptFile::open(dir + "/real.jsonl");
  ASSERT_TRUE(real);
  text::LineReader reader(*real, 100, text::LineEnd::CrLf, 1);
  std::vector<std::string> lines;
  // Reading stops at the first result whose kind is not Line, which covers the end of the file and
  // any other outcome.
  for (auto got = reader.next(); got.kind == text::LineReader::Kind::Line; got = reader.next())
    lines.emplace_back(got.line);
  EXPECT_THAT(lines, ElementsAre("a", "b"));
}

}  // namespace
}  // namespace ckiv::transcript
