/*
 * Tests pid_is_live_host, which takes a process table, a pid text and the host basenames, and says
 * whether the pid names a listed process whose name is a host.
 */
#include "core/host_process.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ckiv::core {
namespace {

using platform::ProcRow;

TEST(PidIsLiveHost, RequiresPresenceAndAHostBasename) {
  // Row 40152 exists but is named chrome, so it is no host; 222 is named claude.
  const std::vector<ProcRow> rows = {{40152, 1, "chrome"}, {222, 1, "claude"}};
  // Surrounding blanks and a leading plus are accepted. A minus sign, trailing letters, or a value
  // past 32 bits are refused, and an empty table matches nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"222", true},   {" 222\t", true},     {"+222", true}, {"40152", false},
      {"9999", false}, {"not-a-pid", false}, {"", false},    {"4294967518", false},  // 222 + 2^32 must not wrap
      {"-222", false}, {"222x", false},
  };
  for (const auto& [pid, live] : cases) EXPECT_EQ(pid_is_live_host(rows, pid, HOST_BASENAMES), live) << pid;
  EXPECT_FALSE(pid_is_live_host({}, "222", HOST_BASENAMES));
}

}  // namespace
}  // namespace ckiv::core
