/*
 * Tests reading state files under a root, with a size bound chosen by the kind of file. A file
 * over its bound reads as no text plus a refusal message, and the other unusual files checked here
 * read as missing or as their text, with no refusal.
 */
#include "core/state_read.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/gate.h"
#include "core/state_paths.h"
#include "platform/files.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace ckiv::core {
namespace {

using ::testing::HasSubstr;

TEST(StateReadLimit, EachKindIsBoundByWhatItHolds) {
  // Files that hold ids share STATE_ID_MAX_BYTES, wake parks and gates have their own bounds, and
  // digest cursors and outboxes have none.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {sid_state_rel("ep"), STATE_ID_MAX_BYTES},
      {registration_mark_rel("s-1"), STATE_ID_MAX_BYTES},
      {late_heal_rel(), STATE_ID_MAX_BYTES},
      {worker_state_rel("agent"), STATE_ID_MAX_BYTES},
      {watch_latch_rel("ep"), STATE_ID_MAX_BYTES},
      {wake_park_rel("ep"), WAKE_DIRECTIVE_MAX_BYTES},
      {gate_rel("ep"), GATE_MAX_BYTES},
      {digest_cursor_rel("ep"), std::nullopt},
      {outbox_rel("ep"), std::nullopt},
  };
  for (const auto& [rel, limit] : cases) EXPECT_EQ(state_read_limit(rel), limit) << rel;
}

TEST(StateRead, AFileOverItsBoundIsMalformedAndSaysSoWithAShortQuote) {
  testing::TempDir root("ckiv-state-read");
  const std::string rel = sid_state_rel("ep");
  ASSERT_TRUE(platform::write_file_atomic(root.path() + "/" + rel, std::string(STATE_ID_MAX_BYTES, 's')));
  // A file of exactly the bound is read whole.
  EXPECT_EQ(read_state_file(root.path(), rel).text, std::string(STATE_ID_MAX_BYTES, 's'));

  ASSERT_TRUE(platform::write_file_atomic(root.path() + "/" + rel, std::string(STATE_ID_MAX_BYTES + 1, 's')));
  const auto over = read_state_file(root.path(), rel);
  EXPECT_EQ(over.text, std::nullopt);
  ASSERT_TRUE(over.refusal);
  // The message names the path, the bound of 4096, the size of 4097 seen when opened, and a quote
  // of STATE_QUOTE_BYTES bytes.
  EXPECT_EQ(*over.refusal, "state file " + root.path() + "/" + rel + " holds more than 4096 bytes (4097 when opened; " +
                               "it begins \"" + std::string(STATE_QUOTE_BYTES, 's') + "\") — read as malformed");
}

TEST(StateRead, HostileFilesReadAsMissingOrAsTheirTextNeverWhole) {
  // Each case from hostile_cases plants a different unusual file. Only the Gigabyte case yields a
  // refusal, and any refusal stays under 400 bytes.
  for (const auto& [kind, name] : testing::hostile_cases()) {
    SCOPED_TRACE(name);
    testing::TempDir root("ckiv-state-read");
    const std::string rel = sid_state_rel("ep");
    testing::make_hostile(root.path() + "/" + rel, kind, "s-1");
    const auto read = read_state_file(root.path(), rel);
    EXPECT_EQ(read.refusal.has_value(), kind == testing::Hostile::Gigabyte);
    EXPECT_LT(read.refusal.value_or("").size(), 400u);
    switch (kind) {
      // The symlink case reads back the text "s-1" that was planted for it.
      case testing::Hostile::Symlink: EXPECT_EQ(read.text, "s-1"); break;
      // Garbage still returns its text, which here holds a JSON opening, so judging it is left to
      // the caller.
      case testing::Hostile::Garbage: EXPECT_THAT(read.text.value_or(""), HasSubstr("{\"v\":")); break;
      // A file with no permission bits can be read only when running as root.
      case testing::Hostile::ModeNone: EXPECT_EQ(read.text.has_value(), ::geteuid() == 0); break;
      default: EXPECT_EQ(read.text, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace ckiv::core
