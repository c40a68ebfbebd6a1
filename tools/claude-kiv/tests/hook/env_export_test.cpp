/*
 * Checks that values written as shell export lines are quoted so that a shell sourcing them only
 * assigns text and never runs any of it. The first test pins the word shell_value makes for each
 * kind of input. Letters, digits and a few punctuation marks stay bare. Everything else is put in
 * single quotes, an embedded quote is closed, escaped and reopened, and control bytes become
 * spaces. A second test writes each line to a file in a temporary directory and sources it with
 * both sh and bash through popen. It compares what printf echoes back and checks that no file
 * named x appears. The last two tests cover printed_text's log quoting and which variables
 * export_session_env emits.
 */
#include "hook/env_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "support/test_host.h"
#include "text/log_quote.h"

namespace ckiv::hook {
namespace {

namespace fs = std::filesystem;
using testing::TestHost;

// Each pair is an input and its expected word. For example, "a'b" becomes 'a'\''b' because a
// single-quoted word cannot hold a quote. The newline case must collapse to a space so the value
// cannot begin a second export line.
TEST(ShellValue, SafeAndEmptyValuesStayBareEverythingElseIsQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"s9", "s9"},
      {"093099fb-0ce7-4040-bf24-58472f6898d2", "093099fb-0ce7-4040-bf24-58472f6898d2"},
      {"a.b:c/d@e+f_G-9", "a.b:c/d@e+f_G-9"},
      {"", ""},
      {"$(touch x)", "'$(touch x)'"},
      {"a;b", "'a;b'"},
      {"`x`", "'`x`'"},
      {"a'b", "'a'\\''b'"},
      {"a b", "'a b'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"a\nexport X=1", "'a export X=1'"},
      {"a'\r\t\\\x01\x7f", "'a'\\''  \\  '"},
  };
  // The value is streamed on failure so a mismatch names the input that caused it.
  for (const auto& [value, word] : cases) EXPECT_EQ(shell_value(value), word) << value;
  // export_line puts "export NAME=" before the word. An empty value gives a bare "NAME=", which
  // assigns the empty string.
  EXPECT_EQ(export_line("RUK_SESSION_ID", "s9"), "export RUK_SESSION_ID=s9");
  EXPECT_EQ(export_line("RUK_SESSION_ID", ""), "export RUK_SESSION_ID=");
  // Only the absence of a newline is checked here, which keeps the whole export on one line.
  EXPECT_EQ(export_line("RUK_SESSION_ID", "a\nexport X=1").find('\n'), std::string::npos);
}

// Runs the command through popen and reads its output in 512-byte chunks until fread returns 0. If
// popen fails the result is empty, so the caller's comparison fails rather than the test crashing.
std::string run(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Sourcing the line parses, runs nothing and gives back the value, with
// control characters as blanks.
TEST(ShellValue, SourcedLinesAreInertInEveryShell) {
  // A fresh directory is used because the test looks for a file named x in it to tell whether a
  // command ran.
  const testing::TempDir temp("ckiv-env");
  const fs::path dir = temp.path();
  const std::pair<std::string, std::string> cases[] = {
      {"$(touch x)", "$(touch x)"},
      {"a;touch x", "a;touch x"},
      {"`touch x`", "`touch x`"},
      {"a'b;touch x", "a'b;touch x"},
      {"\\'$(touch x)'", "\\'$(touch x)'"},
      {"a\ntouch x", "a touch x"},
      {"a\r\ntouch x #", "a  touch x #"},
      {"\x01';touch x;'", " ';touch x;'"},
      {"\x01';touch x;'\n'", " ';touch x;' '"},
      {"", ""},
      {"plain-1", "plain-1"},
  };
  // The env file is rewritten for each case, so each source sees only one export line.
  for (const auto& [value, read_back] : cases) {
    { std::ofstream(dir / "env") << export_line("V", value) << "\n"; }
    for (const char* shell : {"sh", "bash"}) {
      // The trailing "|" makes an empty value read back as "|". The 2>&1 folds parse errors into
      // the output, so a line the shell rejects shows up as a mismatch.
      const auto out = run("cd '" + dir.string() + "' && " + shell + " -c '. ./env && printf \"%s|\" \"$V\"' 2>&1");
      EXPECT_EQ(out, read_back + "|") << shell << " sourcing " << export_line("V", value);
      EXPECT_FALSE(fs::exists(dir / "x")) << shell << " ran a command for " << value;
      // The stray x is removed so that one shell's run cannot fail the next shell's check.
      fs::remove(dir / "x");
    }
  }
}

TEST(PrintedText, QuotesAndEscapesAndPrintsAbsentAsEmpty) {
  EXPECT_EQ(text::printed_text(std::string("1")), "\"1\"");
  EXPECT_EQ(text::printed_text(std::nullopt), "\"\"");
  EXPECT_EQ(text::printed_text(std::string("a\"b\\c\nd\x01")), R"("a\"b\\c\nd\u0001")");
  // DEL and the C1 controls (U+0080..U+009F) are escaped too; other text stays.
  EXPECT_EQ(text::printed_text(std::string("4\x7f"
                                           "2\xc2\x9b"
                                           "31m\xc2\x80\xc2\xa0\xc3\xa9")),
            "\"4\\u007f2\\u009b31m\\u0080\xc2\xa0\xc3\xa9\"");
  // Undecodable bytes never reach the log line.
  EXPECT_EQ(text::printed_text(std::string("4\xff"
                                           "2")),
            "\"4\xef\xbf\xbd"
            "2\"");
}

// With a Claude ancestor pid present, the three exports come in a fixed order and nothing is
// logged.
TEST(ExportSessionEnv, ExportsInOrderAndTheAnchorOnlyWhenPlausible) {
  auto env = TestHost(testing::silent_core()).with_claude_ancestor_pid("21772");
  export_session_env(env, "s1");
  EXPECT_EQ(env.env_lines, (std::vector<std::string>{"export RUK_SESSION_ID=s1", "export KIV_ADAPTER=claude-kiv",
                                                     "export KIV_HOST_PID=21772"}));
  EXPECT_TRUE(env.logs.empty());

  // A dispatch host pid of "1" is rejected. KIV_HOST_PID is then left out and one log line says
  // why, while an empty session id is still exported as empty.
  auto bogus = TestHost(testing::silent_core()).with_dispatch_host_pid("1");
  export_session_env(bogus, "");
  EXPECT_EQ(bogus.env_lines, (std::vector<std::string>{"export RUK_SESSION_ID=", "export KIV_ADAPTER=claude-kiv"}));
  ASSERT_EQ(bogus.logs.size(), 1u);
  EXPECT_NE(bogus.logs[0].find("dispatch host pid \"1\" is not a plausible anchor"), std::string::npos);
}

}  // namespace
}  // namespace ckiv::hook
