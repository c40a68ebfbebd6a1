/*
 * Tests how a session transcript's path is resolved. expand_tilde and ccs_root turn configured
 * roots into paths. candidates orders those roots into rungs without duplicates, and projects_root
 * picks one of them. locate_in_candidates and locate_session_transcript then search real temporary
 * trees. Tree builds those trees under a fresh temporary directory, and slug reproduces the
 * directory naming used for project folders.
 */
#include "transcript/location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace ckiv::transcript {
namespace {

namespace fs = std::filesystem;

// A fixed home directory so results don't depend on the machine, and an absent one for the no-home
// cases.
const std::optional<std::string> HOME = "/home/test";
const std::optional<std::string> NONE;

// A throwaway folder tree.
class Tree {
 public:
  // temp_ is declared before root_, so it is constructed first, and its path is ready when root_
  // is initialised from it.
  Tree() : root_(temp_.path()) {}
  // A failed write throws, so a broken setup aborts the test instead of causing a misleading
  // lookup failure; the default contents are a single empty JSON object line.
  Path file(const std::string& rel, std::string_view text = "{}\n") const {
    if (!platform::write_file_atomic((root_ / rel).string(), text)) throw std::runtime_error("write " + rel);
    return root_ / rel;
  }
  // Intermediate folders are created too, so a deep relative path needs one call.
  Path dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  const Path& root() const { return root_; }

 private:
  testing::TempDir temp_{"ckiv-location"};
  Path root_;
};

// Claude Code's own slug of a working directory.
std::string slug(std::string_view cwd) {
  // Every byte that isn't an ASCII letter or digit becomes '-', so "/tmp/realclient/work" gives
  // "-tmp-realclient-work".
  std::string out(cwd);
  for (auto& c : out) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
  }
  return out;
}

TEST(Location, ExpandsOnlyALeadingTilde) {
  EXPECT_EQ(expand_tilde("~/.claude/projects", HOME), Path("/home/test") / ".claude/projects");
  EXPECT_EQ(expand_tilde("~", HOME), Path("/home/test"));
  // The separators and backslash after the tilde are dropped, leaving just home / "x".
  EXPECT_EQ(expand_tilde("~//\\x", HOME), Path("/home/test") / "x");
  EXPECT_EQ(expand_tilde("/abs/path", HOME), Path("/abs/path"));
  EXPECT_EQ(expand_tilde("rel/path", HOME), Path("rel/path"));
  EXPECT_EQ(expand_tilde("a/~/b", HOME), Path("a/~/b"));
  // "~user" is not expanded, because only "~" alone or followed by a separator counts.
  EXPECT_EQ(expand_tilde("~user", HOME), Path("~user"));
  EXPECT_EQ(expand_tilde("~/x", NONE), Path("~/x"));
}

TEST(Location, CcsRootIsTheProjectsFolder) {
  EXPECT_EQ(ccs_root("/tmp/ccs-acct/.claude"), Path("/tmp/ccs-acct/.claude") / "projects");
  EXPECT_FALSE(ccs_root(NONE));
  EXPECT_FALSE(ccs_root(""));
  // Blank text is not trimmed; only an absent or empty value yields no root.
  EXPECT_EQ(ccs_root(" "), Path(" ") / "projects");  // taken as given
}

TEST(Location, CandidateChainAndPrecedence) {
  const Path home_default = Path("/home/test/.claude/projects");
  EXPECT_EQ(candidates("/cap/.claude", "/env/.claude", "/in/p", HOME),
            (std::vector<Path>{"/cap/.claude/projects", "/env/.claude/projects", "/in/p", home_default}));
  EXPECT_EQ(projects_root("/cap/.claude", "/env/.claude", "/in/projects", HOME), Path("/cap/.claude/projects"));
  EXPECT_EQ(projects_root(NONE, "/env/.claude", "/in/p", HOME), Path("/env/.claude/projects"));
  EXPECT_EQ(projects_root(NONE, NONE, "/in/p", HOME), Path("/in/p"));
  // Empty strings are skipped like absent ones, so the home default is chosen.
  EXPECT_EQ(projects_root("", "", NONE, HOME), home_default);
  EXPECT_EQ(candidates("/same/.claude", "/same/.claude", NONE, HOME).size(), 2u);
  // Duplicates are compared after normalising, so "/same/.claude//projects/" collapses into
  // "/same/.claude/projects", leaving it plus the home default.
  EXPECT_EQ(candidates("/same/.claude", NONE, "/same/.claude//projects/", HOME).size(), 2u);
  EXPECT_EQ(candidates(NONE, NONE, "/home/test/.claude/projects", HOME).size(), 1u);
  // With no home, the tilde stays literal in the last rung instead of being dropped.
  EXPECT_EQ(candidates(NONE, NONE, NONE, NONE), (std::vector<Path>{Path("~/.claude") / "projects"}));
}

TEST(Location, FindsTheRealLayout) {
  Tree tree;
  const std::string sid = "6332d70f-a104-4d55-a82c-54d2d3fc6ed4";
  const std::string project = "projects/" + slug("/tmp/realclient/work");
  EXPECT_EQ(slug("/tmp/realclient/work"), "-tmp-realclient-work");
  // An unrelated project folder checks that the search goes past folders that don't hold the
  // session.
  tree.dir("projects/-other-project");
  const auto transcript = tree.file(project + "/" + sid + ".jsonl");
  const auto subagent = tree.file(project + "/" + sid + "/subagents/agent-a1b2.jsonl");

  const auto hit = locate_in_candidates(candidates((tree.root()).string(), NONE, NONE, HOME), sid);
  ASSERT_TRUE(hit);
  // The hit records which rung it came from as well as the file's path.
  EXPECT_EQ(hit->rung, tree.root() / "projects");
  EXPECT_EQ(hit->path, transcript);
  // A subagent's transcript is found by the depth-limited search.
  EXPECT_EQ(locate_session_transcript(tree.root() / "projects", "agent-a1b2"), subagent);
}

TEST(Location, RungOrderDecides) {
  Tree tree;
  tree.file("first/C--some-cwd/s.jsonl");
  tree.file("second/C--some-cwd/s.jsonl");
  tree.file("second/C--other/t.jsonl");
  tree.dir("first/C--other");
  const std::vector<Path> rungs = {tree.root() / "first", tree.root() / "second"};
  // When both rungs hold "s", the earlier rung wins; "t" exists only in the second, so the search
  // falls through to it.
  EXPECT_EQ(locate_in_candidates(rungs, "s")->rung, rungs[0]);
  const auto t = locate_in_candidates(rungs, "t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rung, rungs[1]);
  EXPECT_TRUE(t->path.string().ends_with("t.jsonl"));
  EXPECT_FALSE(locate_in_candidates(rungs, "missing"));
  // A rung that does not exist gives no hit; the missing rung does not stop the search.
  EXPECT_FALSE(locate_in_candidates({"/definitely/not/here"}, "s"));
}

TEST(Location, DepthBudgetOfSix) {
  Tree tree;
  tree.file("direct.jsonl");
  tree.file("a/b/c/d/e/five.jsonl");
  tree.file("a/b/c/d/e/f/six.jsonl");
  // Within the budget of six levels, a file under five folders is found and one under six is not.
  EXPECT_TRUE(locate_session_transcript(tree.root(), "direct"));
  EXPECT_TRUE(locate_session_transcript(tree.root(), "five"));
  EXPECT_FALSE(locate_session_transcript(tree.root(), "six"));
  // With a depth of 0, even a file directly in the root is not found.
  EXPECT_FALSE(find_transcript_below(tree.root(), "direct.jsonl", 0));
}

TEST(Location, OnlyRegularFilesAreTranscripts) {
  Tree tree;
  tree.dir("p/proj/dir-sid.jsonl");
  // A FIFO named like a transcript must be refused as well as a directory, and the mode is
  // irrelevant to that.
  ASSERT_EQ(::mkfifo((tree.root() / "p/proj/fifo-sid.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(locate_session_transcript(tree.root() / "p", "dir-sid"));
  EXPECT_FALSE(locate_session_transcript(tree.root() / "p", "fifo-sid"));
}

// A session id is a file name, never a path.
TEST(Location, SessionIdsThatWouldLeaveTheRootAreNotFound) {
  Tree tree;
  tree.file("outside.jsonl");
  tree.file("projects/proj/inner.jsonl");
  // These files make ".." and "." resolve to real files, so they are refused by the id check and
  // not because nothing matches.
  tree.file("projects/..jsonl");
  tree.file("projects/proj/...jsonl");
  const Path root = tree.root() / "projects";
  const std::vector<std::string_view> ids = {
      "../outside", "../../outside", "proj/inner", "..", ".", "", "a\\b", std::string_view("inner\0x", 7)};
  for (std::string_view id : ids) {
    EXPECT_FALSE(locate_session_transcript(root, id)) << id;
    EXPECT_FALSE(is_safe_session_id(id)) << id;
  }
  EXPECT_TRUE(locate_session_transcript(root, "inner"));
  // Three dots is an ordinary file name, not a parent reference, so it counts as a safe id.
  EXPECT_TRUE(is_safe_session_id("..."));
}

}  // namespace
}  // namespace ckiv::transcript
