// The source folders are layers: a file includes only its own folder and the
// layers below it, and no chain of includes comes back to where it started.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ckiv {
namespace {

namespace fs = std::filesystem;

// Bottom first; folders on one line are siblings and include none of each
// other. The files beside main.cpp (the front and the subcommand table) are
// the top. A new folder must be placed here.
const std::vector<std::vector<std::string>> LAYERS = {
    {"text"},
    {"platform", "cli"},
    {"core"},
    {"transcript"},
    {"interrupt_watch", "tag_scan", "isolation"},
    {"digest", "history", "launch", "psyche", "echo_commune", "post_update", "hook"},
    {"watch"},
    {"translate"},
    {""},
};

const fs::path SRC = fs::path(CLAUDE_KIV_TEST_DIR).parent_path() / "src";

std::optional<std::size_t> rank_of(const std::string& folder) {
  for (std::size_t rank = 0; rank < LAYERS.size(); ++rank) {
    for (const auto& name : LAYERS[rank]) {
      if (name == folder) return rank;
    }
  }
  return std::nullopt;
}

// "hook/run.h" -> "hook"; "front.h" -> "" (the top).
std::string folder_of(const std::string& rel) {
  const auto slash = rel.find('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// Each source file (relative to src/) and the project files it includes.
std::map<std::string, std::vector<std::string>> include_graph() {
  std::map<std::string, std::vector<std::string>> graph;
  for (const auto& entry : fs::recursive_directory_iterator(SRC)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    auto& includes = graph[fs::relative(entry.path(), SRC).generic_string()];
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view DIRECTIVE = "#include \"";
      if (!line.starts_with(DIRECTIVE)) continue;
      const auto end = line.find('"', DIRECTIVE.size());
      if (end != std::string::npos) includes.push_back(line.substr(DIRECTIVE.size(), end - DIRECTIVE.size()));
    }
  }
  return graph;
}

TEST(Layers, NoIncludeRunsUpOrSideways) {
  const auto graph = include_graph();
  ASSERT_GT(graph.size(), 50u) << "sources not found under " << SRC;
  for (const auto& [file, includes] : graph) {
    const std::string folder = folder_of(file);
    const auto rank = rank_of(folder);
    ASSERT_TRUE(rank) << "folder \"" << folder << "\" of " << file << " has no layer";
    for (const auto& included : includes) {
      EXPECT_TRUE(graph.contains(included)) << file << " includes " << included << ", which is not under src/";
      const std::string to = folder_of(included);
      if (to == folder) continue;
      const auto to_rank = rank_of(to);
      ASSERT_TRUE(to_rank) << "folder \"" << to << "\" of " << included << " has no layer";
      EXPECT_LT(*to_rank, *rank) << file << " includes " << included << ": from layer " << *rank << " to " << *to_rank;
    }
  }
}

TEST(Layers, NoIncludeLoop) {
  const auto graph = include_graph();
  enum class Mark { Open, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& file) {
    marks[file] = Mark::Open;
    path.push_back(file);
    if (const auto found = graph.find(file); found != graph.end()) {
      for (const auto& next : found->second) {
        const auto mark = marks.find(next);
        if (mark == marks.end()) {
          visit(next);
        } else if (mark->second == Mark::Open) {
          std::string loop;
          for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) loop += *at + " -> ";
          ADD_FAILURE() << "include loop: " << loop << next;
        }
      }
    }
    path.pop_back();
    marks[file] = Mark::Done;
  };
  for (const auto& [file, includes] : graph) {
    if (!marks.contains(file)) visit(file);
  }
}

}  // namespace
}  // namespace ckiv
