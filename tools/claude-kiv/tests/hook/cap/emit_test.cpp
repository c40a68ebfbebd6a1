// The capped answers of UserPromptSubmit and PreToolUse: inline, spill and
// point, or inline what fits when the spill cannot be written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hook/cap/cap.h"
#include "hook/payload.h"
#include "support/envelope.h"
#include "support/test_host.h"
#include "text/json_escape.h"

namespace ckiv::hook {
namespace {

using testing::silent_core;
using testing::TestHost;

// Every overflow pointer must stay within this many bytes, because past it, per the test's own
// failure message, CC truncates the notice itself.
constexpr std::size_t CC_POINTER_LIMIT = 2000;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The additionalContext of a PreToolUse answer; fails the test when the
// answer is not one JSON line.
std::string pretool_context(const std::string& out) { return testing::envelope_context(out, "PreToolUse"); }

// 40 prior spills, each path 93 bytes.
std::vector<std::string> forty_priors() {
  std::vector<std::string> spills;
  for (int i = 0; i < 40; ++i) {
    spills.push_back("/home/x/.claude/kivc-drain-3f2a9c1e-7b4d-4e8a-9c6f-0d1e2f3a4b5c-17849850" +
                     std::to_string(10000 + i) + "-4242.txt");
  }
  return spills;
}
// Has the same 93-byte length as the priors, with a number field none of them share, so the tests
// can find the current path in the output.
const std::string CURRENT_93 = "/home/x/.claude/kivc-drain-3f2a9c1e-7b4d-4e8a-9c6f-0d1e2f3a4b5c-1784985999999-4242.txt";

// An empty text returns true with nothing emitted. A text under the host's default cap is emitted
// verbatim, and nothing is written to disk.
TEST(EmitCapped, InlineAndEmpty) {
  auto env = TestHost(silent_core());
  EXPECT_TRUE(emit_capped(env, "", "/p"));
  EXPECT_TRUE(env.outputs.empty()) << "nothing emitted for an empty text";

  EXPECT_TRUE(emit_capped(env, "hello\n", "/p"));
  EXPECT_EQ(env.outputs, std::vector<std::string>{"hello\n"});
  EXPECT_TRUE(env.writes.empty());
}

// At cap 5 the 10-byte text is written whole to the given path. The one output is only the
// pointer, which states the byte count, cap and path but never the text itself.
TEST(EmitCapped, OverflowSpillsTheFullTextAndEmitsOnlyThePointer) {
  auto env = TestHost(silent_core());
  env.cap = 5;
  const std::string path = "/home/x/.claude/kivc-drain-s-1000-4242.txt";
  EXPECT_TRUE(emit_capped(env, "abcdefghij", path));
  ASSERT_EQ(env.writes.size(), 1u);
  EXPECT_EQ(env.writes[0], std::make_pair(path, std::string("abcdefghij")));
  ASSERT_EQ(env.outputs.size(), 1u);
  EXPECT_FALSE(has(env.out(), "abcdefghij"));
  EXPECT_EQ(env.out(),
            "<kivc_overflow bytes=\"10\" cap=\"5\" spilled_to=\"" + path +
                "\">\nDelivery exceeded CC's additionalContext cap. The full content (skill instructions and/or 10 "
                "message bytes) was written to the file above — read it now to see everything; it is NOT inlined here "
                "to avoid silently dropping a message.\n</kivc_overflow>\n");
}

// Both 1850 bytes in the plain form and 2200 bytes in the PreTool envelope overflow cap 1800.
// Either pointer names the new spill and the one prior, in the singular form.
TEST(EmitCapped, PointerCarriesPriorSpillsInBothForms) {
  for (const auto& [form, len] : {std::pair{CapForm::Plain, 1850}, std::pair{CapForm::PreTool, 2200}}) {
    auto env = TestHost(silent_core()).with_prior_spills({"/h/.claude/kivc-drain-s-1-4242.txt"});
    env.cap = 1800;
    const std::string text(static_cast<std::size_t>(len), 'm');
    const std::string path = "/h/.claude/kivc-drain-s-2-4242.txt";
    EXPECT_TRUE(form == CapForm::Plain ? emit_capped(env, text, path) : emit_capped_pretool(env, text, path));
    const std::string out = form == CapForm::Plain ? env.out() : pretool_context(env.out());
    EXPECT_TRUE(has(out, "kivc-drain-s-2-4242.txt")) << out;
    EXPECT_TRUE(has(out, "An earlier delivery")) << out;
    EXPECT_TRUE(has(out, "kivc-drain-s-1-4242.txt")) << out;
  }
}

// Forty 93-byte prior names alone exceed 2000 bytes, so the notice must shrink to fit. Even so,
// the current path, the closing tag and the total count of 40 all survive, in both forms.
TEST(EmitCapped, PointerAlwaysFitsUnderCcLimitWithManyPriors) {
  for (const auto form : {CapForm::Plain, CapForm::PreTool}) {
    auto env = TestHost(silent_core()).with_prior_spills(forty_priors());
    env.cap = 1800;
    const std::string text(5000, 'm');
    EXPECT_TRUE(form == CapForm::Plain ? emit_capped(env, text, CURRENT_93)
                                       : emit_capped_pretool(env, text, CURRENT_93));
    const std::string out = env.out();
    EXPECT_LE(out.size(), CC_POINTER_LIMIT) << "the pointer is " << out.size() << " bytes — over CC's "
                                            << CC_POINTER_LIMIT << ", so CC truncates the notice itself";
    EXPECT_TRUE(has(out, "1784985999999")) << out;
    EXPECT_TRUE(has(out, "</kivc_overflow>")) << out;
    EXPECT_TRUE(has(out, "40 earlier deliveries")) << out;
  }
}

TEST(EmitCapped, PointerKeepsPathAndClosingTagUnderAnyCap) {
  // Caps of 0, 1 and 50 are below even the bare pointer. No prior notice is spliced in, and the
  // bare pointer is emitted over the cap while still naming the path and closing its tag. The 62
  // passed to fit_overflow_pointer is the length of the emitted text.
  for (const std::size_t cap : {0, 1, 50}) {
    auto env = TestHost(silent_core()).with_prior_spills(forty_priors());
    env.cap = cap;
    EXPECT_TRUE(emit_capped(env, "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz", CURRENT_93));
    EXPECT_EQ(env.out(), fit_overflow_pointer({}, cap, 62, CURRENT_93, CapForm::Plain))
        << "nothing about the priors fits, the bare pointer goes out";
    EXPECT_TRUE(has(env.out(), CURRENT_93));
    EXPECT_TRUE(env.out().ends_with("</kivc_overflow>\n"));
  }
}

// The pointer walk done the slow way: splice every candidate notice into the
// bare pointer and keep the first that fits.
std::string slow_pointer(const std::vector<std::string>& spills, std::size_t cap, std::size_t len,
                         const std::string& path, CapForm form) {
  std::string bare = fit_overflow_pointer({}, cap, len, path, form);
  // The notice is spliced in just before the closing tag's line break, which appears as a
  // backslash-n in the JSON-escaped PreTool form.
  const auto at = bare.rfind(form == CapForm::Plain ? "\n</kivc_overflow>" : "\\n</kivc_overflow>");
  for (std::size_t n = spills.size() + 1; n-- > 0;) {
    std::vector<std::string> names(spills.begin(), spills.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string notice = prior_spill_notice(names, spills.size() - n);
    std::string candidate = bare;
    // In the PreTool form the notice is escaped before insertion, so the extra bytes from escaping
    // count against the cap.
    candidate.insert(at, form == CapForm::Plain ? notice : text::json_escape(notice));
    if (candidate.size() <= cap) return candidate;
  }
  return bare;
}

// For every cap from 300 to 1099, in both forms, the result must match the slow walk's splice
// exactly.
TEST(EmitCapped, PointerWalkMatchesTheFullWalkAtEveryCap) {
  // Windows-style names grow under escaping; the short list makes the fit
  // non-monotone in the number named.
  const std::vector<std::vector<std::string>> lists = {
      {"/h/.claude/kivc-drain-s-1-4242.txt"},
      {"C:\\Users\\x\\.claude\\kivc-drain-s-1-4242.txt", "C:\\Users\\x\\.claude\\kivc-drain-s-2-4242.txt", "\"q\""},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
  };
  for (const auto form : {CapForm::Plain, CapForm::PreTool}) {
    for (const auto& spills : lists) {
      for (std::size_t cap = 300; cap < 1100; ++cap) {
        ASSERT_EQ(fit_overflow_pointer(spills, cap, 4321, "/h/.claude/kivc-drain-s-9-4242.txt", form),
                  slow_pointer(spills, cap, 4321, "/h/.claude/kivc-drain-s-9-4242.txt", form))
            << "cap " << cap << ", " << spills.size() << " spills, form " << static_cast<int>(form);
      }
    }
  }
}

// With writes failing, emit_capped returns false, logs one line with the path and byte count, and
// inlines whole leading lines inside the unwritable notice. No prior-spill pointer is added,
// because nothing was spilled this time.
TEST(EmitCapped, SpillFailureIsLoudAndInlinesTheHead) {
  auto env = TestHost(silent_core()).with_failing_writes().with_prior_spills({"/h/.claude/kivc-drain-s-1-4242.txt"});
  env.cap = 200;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_FALSE(emit_capped(env, text, "/p/spill.txt"));
  EXPECT_EQ(env.logs, std::vector<std::string>{"claude-kiv hook: SPILL WRITE FAILED (/p/spill.txt) — " +
                                               std::to_string(text.size()) +
                                               " bytes had no file to land in; inlining what fits instead"});
  ASSERT_EQ(env.outputs.size(), 1u);
  const std::string out = env.out();
  EXPECT_TRUE(out.starts_with("<kivc_spill_unwritable bytes=\"" + std::to_string(text.size()) +
                              "\" spill_path=\"/p/spill.txt\">\n"))
      << out;
  EXPECT_TRUE(has(out, "spool.db"));
  EXPECT_TRUE(has(out, "\nline 0\nline 1\n"));
  EXPECT_FALSE(has(out, "kivc-drain-s-1")) << "no pointer at other files when nothing was spilled";
  // The room is max(cap, 2000), and the line cut keeps whole lines.
  EXPECT_LE(out.size(), UNWRITABLE_MIN_ROOM);
  EXPECT_GT(out.size(), UNWRITABLE_MIN_ROOM - 20);
  EXPECT_FALSE(out.ends_with("\n\n</kivc_spill_unwritable>\n"))
      << "the cut ends on a whole line, its line feed dropped";
}

TEST(UnwritableNotice, ShellBytesAndRoom) {
  // Without cut text, number and path the shell is 366 bytes ("0" adds one).
  EXPECT_EQ(fit_unwritable_notice("", "", 0, CapForm::Plain).size(), 367u);
  // A cap far above the text inlines the text whole after the fixed explanation.
  EXPECT_EQ(fit_unwritable_notice("abc", "/p", 9000, CapForm::Plain),
            "<kivc_spill_unwritable bytes=\"3\" spill_path=\"/p\">\nThe overflow file could NOT be written, so there "
            "is no file to read. As much of the delivery as fits is inlined below; anything past the cut is "
            "recoverable ONLY from the spool (`rukery/<your-endpoint-id>/spool.db`, `messages` table) — treat it as a "
            "message you have only partially received.\nabc\n</kivc_spill_unwritable>\n");

  const std::string text(20000, 'z');
  // A text without newlines gets a hard cut that fills the room exactly, so cap 3000 gives 3000
  // bytes.
  EXPECT_EQ(fit_unwritable_notice(text, "/p", 3000, CapForm::Plain).size(), 3000u) << "a cap above 2000 is the room";
  // A cap of 0 falls back to the minimum room.
  EXPECT_EQ(fit_unwritable_notice(text, "/p", 0, CapForm::Plain).size(), UNWRITABLE_MIN_ROOM);
  // A path longer than the room leaves no budget: the notice still goes out.
  const std::string long_path(3000, 'p');
  // A 3000-byte path alone exceeds the room, leaving no budget for the cut.
  const std::string crowded = fit_unwritable_notice(text, long_path, 0, CapForm::Plain);
  EXPECT_TRUE(has(crowded, "\n\n</kivc_spill_unwritable>\n")) << "empty cut";
  // Invalid UTF-8 at every cut point: the cut backs off to byte 0, no loop.
  EXPECT_TRUE(has(fit_unwritable_notice(std::string(5000, '\x80'), "/p", 0, CapForm::Plain), "\n\n</kivc_"));
}

// An empty text emits nothing. Otherwise the text is wrapped by pretool_envelope, and reading the
// context back restores the quotes and the newline.
TEST(EmitCappedPretool, InlineEnvelopeAndEmpty) {
  auto env = TestHost(silent_core());
  EXPECT_TRUE(emit_capped_pretool(env, "", "/p"));
  EXPECT_TRUE(env.outputs.empty());
  EXPECT_TRUE(emit_capped_pretool(env, "say \"hi\"\nnow", "/p"));
  EXPECT_EQ(env.outputs, std::vector<std::string>{pretool_envelope("say \"hi\"\nnow")});
  EXPECT_EQ(pretool_context(env.out()), "say \"hi\"\nnow");
}

// The cap is tested against the escaped envelope, so a raw text under 9000 overflows once escaping
// and wrapping are added. The file receives the raw, unescaped text, and the pointer reports the
// raw 6000 bytes.
TEST(EmitCappedPretool, EscapedEnvelopeOverTheCapSpillsTheRawContext) {
  auto env = TestHost(silent_core());
  env.cap = 9000;
  std::string raw;
  for (int i = 0; i < 3000; ++i) raw += "x\n";  // 6000 bytes raw, 9000 escaped
  EXPECT_TRUE(emit_capped_pretool(env, raw, "/h/.claude/kivc-drain-s-2-4242.txt"));
  ASSERT_EQ(env.writes.size(), 1u);
  EXPECT_EQ(env.writes[0].second, raw) << "raw text spilled to file";
  const std::string out = env.out();
  EXPECT_TRUE(out.starts_with("{\"hookSpecificOutput\":")) << out;
  EXPECT_LT(out.size(), CC_POINTER_LIMIT) << "pointer emit is small, never the over-cap body";
  EXPECT_EQ(pretool_context(out),
            "<kivc_overflow bytes=\"6000\" cap=\"9000\" spilled_to=\"/h/.claude/kivc-drain-s-2-4242.txt\">\n"
            "Delivery exceeded CC's additionalContext cap. The full content (6000 message bytes) was written to the "
            "file above — read it now to see everything; it is NOT inlined here to avoid silently dropping a "
            "message.\n</kivc_overflow>");
}

// In the PreTool form a failed spill is logged the same way, and the head of the message still
// appears inside the envelope's context, after the unwritable header.
TEST(EmitCappedPretool, SpillFailureIsLoudAndStillSurfacesTheBody) {
  auto env = TestHost(silent_core()).with_failing_writes();
  env.cap = 200;
  const std::string body = "<kivc_messages>\n<EVENT type=\"message\" from=\"alice\" id=\"m1\">" + repeat("GO ", 200) +
                           "</EVENT>\n</kivc_messages>";
  EXPECT_FALSE(emit_capped_pretool(env, body, "/p/spill.txt"));
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_EQ(env.logs[0], "claude-kiv hook: SPILL WRITE FAILED (/p/spill.txt) — " + std::to_string(body.size()) +
                             " bytes had no file to land in; inlining what fits instead");
  ASSERT_EQ(env.outputs.size(), 1u);
  const std::string context = pretool_context(env.out());
  EXPECT_TRUE(has(context, "GO GO")) << context;
  EXPECT_TRUE(has(context, "spool.db")) << context;
  EXPECT_TRUE(context.starts_with("<kivc_spill_unwritable bytes=\"" + std::to_string(body.size()) + "\""));
}

// Escaping doubles 6000 quotes to 12000 bytes, yet the whole emitted envelope must stay within the
// minimum room while its context still carries the head of the quotes.
TEST(EmitCappedPretool, EscapingGrowthIsHalvedBackUnderTheRoom) {
  auto env = TestHost(silent_core()).with_failing_writes();
  env.cap = 200;
  const std::string quotes(6000, '"');  // every byte doubles when escaped
  EXPECT_FALSE(emit_capped_pretool(env, quotes, "/p"));
  EXPECT_LE(env.out().size(), UNWRITABLE_MIN_ROOM);
  EXPECT_TRUE(has(pretool_context(env.out()), "\n\"\"\"\"")) << "the head still lands";
}

}  // namespace
}  // namespace ckiv::hook
