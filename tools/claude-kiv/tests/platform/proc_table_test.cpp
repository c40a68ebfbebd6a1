/*
 * Parses stat lines in the /proc style into a pid, a parent pid and a name. Then checks the live
 * snapshot, single-row lookup and ancestry walk against this test process and its parent.
 */
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/proc_stat.h"
#include "platform/proc_table.h"

namespace ckiv::platform {
namespace {

TEST(ProcStat, ParsesPidParentAndNameFromTrickyLines) {
  struct Case {
    std::string_view line;
    std::optional<ProcRow> row;
  };
  // The name runs to the last ')' and is lower-cased with one ".exe" ending dropped, so
  // "CLAUDE.EXE" gives "claude" and "tool.exe.exe" gives "tool.exe". Fields after the parent pid
  // are optional. A line with no parent, a non-numeric parent, a leading minus or a pid too large
  // for 32 bits gives none.
  const Case cases[] = {
      {"6868 (cat) R 6858 6858 2558 0 -1 4194304", ProcRow{6868, 6858, "cat"}},
      {"21772 (claude) S 4 21772 0", ProcRow{21772, 4, "claude"}},
      // comm may hold ')' and blanks: it ends at the LAST ')'.
      {"12 (a) b) S 7 12", ProcRow{12, 7, "a) b"}},
      {"13 (x (y)) S 7 13", ProcRow{13, 7, "x (y)"}},
      {"14 (CLAUDE.EXE) S 1 0", ProcRow{14, 1, "claude"}},
      {"15 (tool.exe.exe) S 1 0", ProcRow{15, 1, "tool.exe"}},
      {"16 () Z 1 0", ProcRow{16, 1, ""}},
      {"1 (init) S 0 1", ProcRow{1, 0, "init"}},
      {"17 (short) S 9", ProcRow{17, 9, "short"}},  // cut after the parent pid
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"12 (abc", std::nullopt},
      {"12 (abc) S", std::nullopt},
      {"12 (abc) S ", std::nullopt},
      {"12 (abc) S x 3", std::nullopt},
      {"(abc) S 1 2", std::nullopt},
      {"-1 (abc) S 1 2", std::nullopt},
      {"99999999999 (abc) S 1 2", std::nullopt},
      {"12 abc) S 1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.line), c.row) << '"' << c.line << '"';
}

TEST(ProcTable, SnapshotHoldsThisProcessWithItsParent) {
  auto rows = proc_snapshot();
  auto self = static_cast<std::uint32_t>(::getpid());
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ProcRow& r) { return r.pid == self; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(it->basename.empty());
  EXPECT_GT(rows.size(), 1u);
}

TEST(ProcTable, AncestryFollowsTheParentChainOfTheSnapshot) {
  auto self = static_cast<std::uint32_t>(::getpid());
  // Each link's pid must be the previous link's parent; a limit of 1 returns only this process's
  // own row, and pid 0 has no row.
  auto chain = proc_ancestry(self, 32);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], proc_row(self));
  for (std::size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(chain[i].pid, chain[i - 1].ppid);
  EXPECT_EQ(proc_ancestry(self, 1).size(), 1u);
  EXPECT_EQ(proc_row(0), std::nullopt);
}

}  // namespace
}  // namespace ckiv::platform
