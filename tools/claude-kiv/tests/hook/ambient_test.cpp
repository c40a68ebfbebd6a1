/*
 * Tests how the hook decides whether it may act as the endpoint named in KIV_ENDPOINT_ID. Table
 * tests check the pure helpers: host_anchor and is_plausible_pid pick a usable host pid,
 * find_host_anchor walks a process table toward a claude ancestor, nested_tree_owner reads the
 * endpoint that owns a rukery nested path, and foreign_host_anchor judges whether an exported pid
 * belongs to another live process. ambient_identity combines them over a TestHost. It refuses,
 * with one log line, when the cwd lies in the endpoint's own nested tree or when the exported host
 * pid is foreign. OrderHost records which host calls the gate makes and in what order.
 */
#include "hook/ambient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::TestHost;

// Expected log line when the cwd is inside E's own nested tree.
const std::string NESTED_REFUSAL_E =
    "claude-kiv hook: ambient $KIV_ENDPOINT_ID (\"E\") refused — this session's cwd sits inside \"E\"'s own "
    "rukery/<id>/nested/ tree, so it is an INNER session of that endpoint, not the endpoint; no state written";
// Expected log line when KIV_HOST_PID names a live process other than this session's anchor.
const std::string FOREIGN_REFUSAL_E =
    "claude-kiv hook: ambient $KIV_ENDPOINT_ID (\"E\") refused — its $KIV_HOST_PID names another LIVE claude "
    "process, so this session inherited it; no state written";

// Notes which host operations the gate uses, in order, around a TestHost.
class OrderHost final : public HookHost {
 public:
  // Wraps a TestHost by value. Every override that goes through note appends its name to ops and
  // then forwards to the wrapped host.
  explicit OrderHost(TestHost inner) : host(std::move(inner)) {}
  TestHost host;
  std::vector<std::string> ops;

  CoreRun run_core(const CoreCall& c) override { return note("run_core").run_core(c); }
  void emit(const std::string& t) override { note("emit").emit(t); }
  void log(const std::string& l) override { note("log").log(l); }
  OptText read_state(const std::string& p) override { return note("read_state").read_state(p); }
  bool write_state(const std::string& p, const std::string& t) override {
    return note("write_state").write_state(p, t);
  }
  std::vector<std::string> park_drain(const std::string& i) override { return note("park_drain").park_drain(i); }
  void park_commit(const std::string& i) override { note("park_commit").park_commit(i); }
  bool park_pending(const std::string& i) override { return note("park_pending").park_pending(i); }
  bool write_file(const std::string& p, const std::string& t) override { return note("write_file").write_file(p, t); }
  // now, read_from and sleep_ms are const, so they forward without being noted and never appear in
  // ops.
  std::uint64_t now() const override { return host.now(); }
  std::uint32_t pid() override { return note("pid").pid(); }
  std::vector<std::string> prior_spills(const std::string& p) override { return note("prior_spills").prior_spills(p); }
  std::optional<ReadFrom> read_from(const std::string& p, std::uint64_t o) const override {
    return host.read_from(p, o);
  }
  void sleep_ms(std::uint64_t ms) const override { host.sleep_ms(ms); }
  void export_env(const std::string& l) override { note("export_env").export_env(l); }
  // env_var and pid_alive also note their argument, so the order tests can tell which variable or
  // pid was asked about.
  OptText env_var(const std::string& n) override { return note("env_var " + n).env_var(n); }
  OptText dispatch_host_pid() override { return note("dispatch_host_pid").dispatch_host_pid(); }
  OptText claude_ancestor_pid() override { return note("claude_ancestor_pid").claude_ancestor_pid(); }
  bool pid_alive(const std::string& p) override { return note("pid_alive " + p).pid_alive(p); }
  std::string home_dir() override { return note("home_dir").home_dir(); }
  OptText working_dir() override { return note("working_dir").working_dir(); }
  std::size_t context_cap() override { return note("context_cap").context_cap(); }

 private:
  // Records the operation and returns the wrapped host for the forwarded call.
  TestHost& note(std::string op) {
    ops.push_back(std::move(op));
    return host;
  }
};

TEST(HostAnchor, ResolutionOrder) {
  using O = std::optional<std::string>;
  // The first pid is used when it is plausible, otherwise the second is tried; if neither is
  // plausible the result is none.
  EXPECT_EQ(host_anchor(O("21772"), O("4242")), "21772");
  EXPECT_EQ(host_anchor(std::nullopt, O("4242")), "4242");
  EXPECT_EQ(host_anchor(O("1"), O("4242")), "4242");
  // Surrounding whitespace is allowed when judging plausibility, but the chosen text is returned
  // untrimmed.
  EXPECT_EQ(host_anchor(O("garbage"), O(" 4242\n")), " 4242\n");  // returned as given
  EXPECT_EQ(host_anchor(std::nullopt, O("1")), std::nullopt);
  EXPECT_EQ(host_anchor(std::nullopt, std::nullopt), std::nullopt);
}

TEST(HostAnchor, PlausiblePidTable) {
  // Accepted: decimal digits with at most one leading plus, surrounding whitespace and leading
  // zeros, for values from 2 up to 18446744073709551615, the largest 64-bit unsigned value.
  // Rejected: 0 and 1 (even as +1), a minus or doubled plus, inner spaces, hex, trailing letters,
  // and a value one past the maximum.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"4242", true},
      {"74692", true},
      {"2", true},
      {" 4242\n", true},
      {"+4242", true},
      {"0004242", true},
      {"18446744073709551615", true},
      {"1", false},
      {"0", false},
      {"", false},
      {"abc", false},
      {"  ", false},
      {"-5", false},
      {"++5", false},
      {"+", false},
      {"0x10", false},
      {"42 42", false},
      {"18446744073709551616", false},
      {"4242abc", false},
      {"+1", false},
      {"\xd9\xa4", false},
      {"\xc2\xa0"
       "4242"
       "\xe3\x80\x80",
       true},
      {"\xc2"
       "4242",
       false},
  };
  for (const auto& [text, plausible] : cases) EXPECT_EQ(is_plausible_pid(text), plausible) << '"' << text << '"';
}

TEST(HostAnchor, SubagentIsANonEmptyAgentType) {
  EXPECT_TRUE(is_subagent("Explore"));
  EXPECT_TRUE(is_subagent(" "));
  EXPECT_FALSE(is_subagent(""));
}

TEST(FindHostAnchor, WalksToTheClaudeAncestor) {
  const std::vector<ProcRow> chain = {
      {90, 80, "claude-kiv"}, {80, 70, "sh"}, {70, 21772, "bash"}, {21772, 5, "claude"}, {5, 4, "windowsterminal"}};
  // Starting at 90, the walk follows parents 80, 70 and 21772, where the basename is claude.
  EXPECT_EQ(find_host_anchor(chain, 90, HOST_BASENAMES), 21772u);
  // Names must match exactly; a prefix does not count.
  EXPECT_EQ(find_host_anchor(chain, 90, {"claud"}), std::nullopt) << "no prefix match";
  EXPECT_EQ(find_host_anchor(chain, 90, {"claude-kiv", "claude"}), 90u) << "the start itself is examined first";
  EXPECT_EQ(find_host_anchor(chain, 7, HOST_BASENAMES), std::nullopt) << "unknown start pid";
  // The walk reaches pid 1, which has no row, and stops without a match.
  EXPECT_EQ(find_host_anchor({{90, 80, "claude-kiv"}, {80, 1, "sh"}}, 90, HOST_BASENAMES), std::nullopt);
  EXPECT_EQ(find_host_anchor({}, 90, HOST_BASENAMES), std::nullopt);
}

TEST(FindHostAnchor, CorruptTablesEndTheWalk) {
  // 90 and 80 name each other as parents; the walk stops at the loop and returns none.
  EXPECT_EQ(find_host_anchor({{90, 80, "sh"}, {80, 90, "bash"}}, 90, HOST_BASENAMES), std::nullopt);
  EXPECT_EQ(find_host_anchor({{0, 0, "idle"}}, 0, HOST_BASENAMES), std::nullopt);  // self-parent
  // A later row for the same pid replaces the earlier one.
  EXPECT_EQ(find_host_anchor({{90, 80, "sh"}, {80, 1, "claude"}, {80, 1, "chrome"}}, 90, HOST_BASENAMES), std::nullopt);
  // Swapping the duplicate rows flips the result, because only the last row for pid 80 is kept.
  EXPECT_EQ(find_host_anchor({{90, 80, "sh"}, {80, 1, "chrome"}, {80, 1, "claude"}}, 90, HOST_BASENAMES), 80u);
}

TEST(FindHostAnchor, ExaminesAtMostThirtyTwoProcesses) {
  // Chain 1000 -> 1001 -> ... with the host at a chosen depth (0 = the start).
  const auto chain_with_host_at = [](std::uint32_t depth) {
    std::vector<ProcRow> rows;
    // Row i has pid 1000 + i and parent 1001 + i, so the walk from 1000 reaches depth d as the (d
    // + 1)th process examined.
    for (std::uint32_t i = 0; i <= 40; ++i) rows.push_back({1000 + i, 1001 + i, i == depth ? "claude" : "sh"});
    return rows;
  };
  // Depth 31 is the 32nd process examined and is found; depth 32 would be the 33rd, past the
  // limit.
  EXPECT_EQ(find_host_anchor(chain_with_host_at(31), 1000, HOST_BASENAMES), 1031u);
  EXPECT_EQ(find_host_anchor(chain_with_host_at(32), 1000, HOST_BASENAMES), std::nullopt);
}

TEST(NestedTreeOwner, NamesTheEndpointThatOwnsTheTree) {
  // Matches a rukery segment, then an owner segment, then a nested segment, with either separator,
  // repeated separators and any letter case. The owner comes back as written and the leftmost
  // match wins; a segment such as rukeryX, or a missing owner, gives no match.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"C:\\Users\\x\\AppData\\Local\\kiv-core\\rukery\\E\\nested\\E-psyche", "E"},
      {"/c/kiv-core/rukery/E/nested/E-psyche/sub/", "E"},
      {"C:\\KIV-CORE\\Rukery\\E\\NESTED\\x", "E"},
      {"//c//kiv-core//rukery///Ball-B//nested", "Ball-B"},  // owner as written
      {"/a/rukery/rukery/nested", "rukery"},
      {"/a/rukery/E/nested/rukery/F/nested", "E"},  // leftmost window wins
      {"/c/kiv-core/rukery/E", std::nullopt},
      {"/c/kiv-core/rukery/E/shells/nested", std::nullopt},
      {"/home/x/projects/kiv-core", std::nullopt},
      {"rukery/nested", std::nullopt},
      {"rukeryX/E/nested", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cwd, owner] : cases) EXPECT_EQ(nested_tree_owner(cwd), owner) << cwd;
}

TEST(ForeignHostAnchor, Table) {
  using O = std::optional<std::string>;
  // The anchor is foreign only when both texts are present and non-empty, they differ, and the
  // third argument says the export is alive. The last row shows the texts are not trimmed before
  // comparing.
  EXPECT_TRUE(foreign_host_anchor(O("111"), O("222"), true));
  EXPECT_FALSE(foreign_host_anchor(O("111"), O("111"), true)) << "same claude, ours";
  EXPECT_FALSE(foreign_host_anchor(std::nullopt, O("222"), true)) << "unknown, not foreign";
  EXPECT_FALSE(foreign_host_anchor(O("111"), std::nullopt, true)) << "cannot judge";
  EXPECT_FALSE(foreign_host_anchor(O(""), O("222"), true));
  EXPECT_FALSE(foreign_host_anchor(O("111"), O(""), true));
  EXPECT_FALSE(foreign_host_anchor(O("111"), O("222"), false)) << "stale, not foreign";
  EXPECT_TRUE(foreign_host_anchor(O("111"), O(" 111"), true)) << "compared as texts";
}

TEST(AmbientIdentity, OnlyRefusesTheEndpointThatOwnsTheTree) {
  // A cwd inside another endpoint's tree, an ordinary path and an empty cwd all keep the id with
  // no log.
  const std::vector<std::string> kept_cwds = {
      "/c/kiv-core/rukery/B/nested/B-psyche",  // another endpoint's tree: A is not claiming to be B
      "/home/x/projects/app",
      "",
  };
  for (const auto& cwd : kept_cwds) {
    auto env = TestHost(testing::silent_core()).with_env("KIV_ENDPOINT_ID", "A");
    EXPECT_EQ(ambient_identity(env, cwd), "A") << cwd;
    EXPECT_TRUE(env.logs.empty());
  }
  // Owner and path are matched regardless of case, so e under RUKERY refuses endpoint E.
  for (const std::string cwd : {"/c/kiv-core/rukery/E/nested/E-psyche", "C:\\kiv-core\\RUKERY\\e\\Nested\\x"}) {
    auto env = TestHost(testing::silent_core()).with_env("KIV_ENDPOINT_ID", "E");
    EXPECT_EQ(ambient_identity(env, cwd), std::nullopt) << cwd;
    EXPECT_EQ(env.logs, std::vector<std::string>{NESTED_REFUSAL_E});
    // A refusal makes no core calls and writes no state.
    EXPECT_TRUE(env.calls.empty());
    EXPECT_TRUE(env.state_writes.empty());
  }
}

TEST(AmbientIdentity, RefusesAnInheritedHostAnchor) {
  // 111 is not marked dead and differs from the claude ancestor 222, so the export is judged
  // foreign.
  auto inherited = TestHost(testing::silent_core())
                       .with_env("KIV_ENDPOINT_ID", "E")
                       .with_env("KIV_HOST_PID", "111")
                       .with_claude_ancestor_pid("222");
  EXPECT_EQ(ambient_identity(inherited, "/home/x/app"), std::nullopt);
  EXPECT_EQ(inherited.logs, std::vector<std::string>{FOREIGN_REFUSAL_E});
  EXPECT_TRUE(inherited.calls.empty());

  struct Kept {
    const char* why;
    TestHost env;
  };
  // Each kept case passes for its own reason: a matching export, a dead export, no export, an
  // empty export, or no plausible anchor because the dispatch pid is 1.
  Kept kept[] = {
      {"own export", TestHost(testing::silent_core()).with_env("KIV_HOST_PID", "222").with_claude_ancestor_pid("222")},
      {"stale export", TestHost(testing::silent_core())
                           .with_env("KIV_HOST_PID", "111")
                           .with_dead_pid("111")
                           .with_claude_ancestor_pid("222")},
      {"no export", TestHost(testing::silent_core()).with_claude_ancestor_pid("222")},
      {"empty export", TestHost(testing::silent_core()).with_env("KIV_HOST_PID", "").with_claude_ancestor_pid("222")},
      {"no anchor", TestHost(testing::silent_core()).with_env("KIV_HOST_PID", "111").with_dispatch_host_pid("1")},
  };
  for (auto& [why, env] : kept) {
    // The id is returned exactly as set, spaces included.
    env.env["KIV_ENDPOINT_ID"] = " E ";
    EXPECT_EQ(ambient_identity(env, "/home/x/app"), " E ") << why;
    EXPECT_TRUE(env.logs.empty()) << why;
  }
}

TEST(AmbientIdentity, UsesTheHostInTheGatesOrder) {
  OrderHost quiet(TestHost(testing::silent_core()).with_env("KIV_ENDPOINT_ID", ""));
  EXPECT_EQ(ambient_identity(quiet, "/c/kiv-core/rukery/E/nested/x"), std::nullopt);
  // An empty id stops the gate after the first lookup, before the cwd is considered.
  EXPECT_EQ(quiet.ops, std::vector<std::string>{"env_var KIV_ENDPOINT_ID"}) << "no id, no log, nothing more";

  OrderHost nested(TestHost(testing::silent_core()).with_env("KIV_ENDPOINT_ID", "E"));
  EXPECT_EQ(ambient_identity(nested, "/c/kiv-core/rukery/E/nested/x"), std::nullopt);
  // The nested-tree check needs only the id and the cwd, so this refusal comes before any pid
  // lookup.
  EXPECT_EQ(nested.ops, (std::vector<std::string>{"env_var KIV_ENDPOINT_ID", "log"}));

  OrderHost foreign(TestHost(testing::silent_core())
                        .with_env("KIV_ENDPOINT_ID", "E")
                        .with_env("KIV_HOST_PID", "111")
                        .with_claude_ancestor_pid("222"));
  EXPECT_EQ(ambient_identity(foreign, "/home/x/app"), std::nullopt);
  // The full order for a foreign export is: the id, the export, the export's liveness, then both
  // anchor sources, then the log. The dispatch pid is asked for even after the ancestor has
  // already given one.
  EXPECT_EQ(foreign.ops, (std::vector<std::string>{"env_var KIV_ENDPOINT_ID", "env_var KIV_HOST_PID", "pid_alive 111",
                                                   "claude_ancestor_pid", "dispatch_host_pid", "log"}));

  OrderHost unexported(TestHost(testing::silent_core()).with_env("KIV_ENDPOINT_ID", "E"));
  EXPECT_EQ(ambient_identity(unexported, "/home/x/app"), "E");
  // Without an export, pid_alive is skipped, but both anchor sources are still read.
  EXPECT_EQ(unexported.ops, (std::vector<std::string>{"env_var KIV_ENDPOINT_ID", "env_var KIV_HOST_PID",
                                                      "claude_ancestor_pid", "dispatch_host_pid"}))
      << "an absent export is not asked about";

  OrderHost empty_export(
      TestHost(testing::silent_core()).with_env("KIV_ENDPOINT_ID", "E").with_env("KIV_HOST_PID", ""));
  // An empty export still counts as present, yet foreign_host_anchor treats the empty text as not
  // foreign, so E is kept.
  EXPECT_EQ(ambient_identity(empty_export, "/home/x/app"), "E");
  EXPECT_EQ(empty_export.ops[2], "pid_alive ") << "a present export is asked about exactly as read";
}

}  // namespace
}  // namespace ckiv::hook
