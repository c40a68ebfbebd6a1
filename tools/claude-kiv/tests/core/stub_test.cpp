/*
 * Tests recognition of the two prompt stubs, "<wake/>" and a self-closing msg tag with a from and
 * an optional id, and the park folder built from a sender name. A prompt is a stub only when,
 * after trimming ASCII and Unicode blanks, it is exactly one of these forms. Prose around it,
 * extra attributes or changed spacing rule it out.
 */
#include "core/stub.h"
#include "core/state_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace ckiv::core {
namespace {

TEST(WakeStub, ExactAndTrimmed) {
  // Blanks of either kind are trimmed from both ends, but any text after the tag is not.
  for (std::string_view text : {"<wake/>", "  <wake/>\n", "\t<wake/> \r\n", "\xc2\xa0<wake/>\xe3\x80\x80"}) {
    EXPECT_TRUE(is_wake_stub(text)) << text;
    EXPECT_TRUE(is_stub(text)) << text;
    EXPECT_FALSE(is_msg_stub(text)) << "a wake stub drains the WAKE park, not the msg park";
  }
  // WAKE_STUB itself must pass the recognizer.
  EXPECT_TRUE(is_wake_stub(WAKE_STUB)) << "typed stub and recognizer stay lockstep";
  EXPECT_FALSE(is_wake_stub("<wake/> now"));
  EXPECT_FALSE(is_wake_stub(R"(<msg from="kiv01"/>)")) << "a msg stub is not a wake";
}

TEST(MsgStub, WithAndWithoutId) {
  // A single space separates from and id, blanks may come before the closing />, and non-ASCII
  // text is allowed in from.
  for (std::string_view text :
       {R"(<msg from="kiv01"/>)", R"(<msg from="kiv01" id="m7Kp2"/>)", R"(<msg from="cli@node7" id="a1"/>)",
        R"(<msg from="kiv01" />)", R"(<msg from="kiv01" id="m1"  />)", R"(  <msg from="cli@node7" id="a1"/> )",
        R"(<msg from="a/b>c" id="x<y"/>)", "<msg from=\"caf\xc3\xa9\"/>\n"}) {
    EXPECT_TRUE(is_stub(text)) << text;
    EXPECT_TRUE(is_msg_stub(text)) << text;
    EXPECT_FALSE(is_wake_stub(text)) << text;
  }
}

TEST(MsgStub, EmbeddedQuotedAndMalformedFormsAreNotStubs) {
  // Rejected forms include an empty from or id, a blank inside a value (including an ideographic
  // space), a broken quote, two spaces between attributes, an extra attribute, an open or
  // closing-tag form, an upper-case name, and "<wake />" with a space.
  for (std::string_view text : {
           "the stub looks like <wake/> in the transcript",
           R"(<msg from="kiv01"/> plus trailing prose)",
           R"(<msg from="kiv01"/> and prose)",
           "`<wake/>`",
           R"(<msg from=""/>)",
           R"(<msg from="a b"/>)",
           "<msg from=\"a\u3000b\"/>",  // an ideographic space is whitespace too
           R"(<msg from="a<b"/>)",
           R"(<msg from="kiv01" id=""/>)",
           R"(<msg from="kiv01" id="a b"/>)",
           R"(<msg from="kiv01" id="a"b"/>)",
           R"(<msg from="kiv01" id="/>)",
           R"(<msg from="kiv01" id=/>)",
           R"(<msg from="kiv01"  id="m1"/>)",
           R"(<msg from="kiv01" extra="x"/>)",
           R"(<msg from="kiv01">body</msg>)",
           R"(<msg from="kiv01"></msg>)",
           R"(<msg from="kiv01">)",
           R"(<msg from="kiv01/>)",
           R"(<msg from="/>)",
           R"(<msg  from="kiv01"/>)",
           R"(<MSG from="kiv01"/>)",
           "<wake></wake>",
           "<wake />",
           "plain prompt",
           "",
           " \n ",
       }) {
    EXPECT_FALSE(is_stub(text)) << text;
    EXPECT_FALSE(is_msg_stub(text)) << text;
  }
}

TEST(Stubs, RealPromptsAreNotStubs) {
  // Recorded real prompt payloads from CLAUDE_KIV_SAMPLES_DIR must not be taken for stubs.
  for (const char* name : {"UserPromptSubmit.json", "UserPromptSubmit.task-notification.json",
                           "UserPromptSubmit.uds-injected.json", "plugin-hook.UserPromptSubmit.json"}) {
    std::ifstream in(std::string(CLAUDE_KIV_SAMPLES_DIR) + "/payloads/" + name);
    const auto prompt = nlohmann::json::parse(in).at("prompt").get<std::string>();
    EXPECT_FALSE(is_stub(prompt)) << name;
  }
}

TEST(Stubs, ArbitraryBytesNeverCrash) {
  // Seed 3 makes the 5000 rounds repeatable. Pieces are stub fragments, partial UTF-8 sequences
  // and random bytes, and the only check is that nothing crashes.
  std::mt19937 rng(3);
  const std::string seeds[] = {"<msg from=\"", "\" id=\"", "/>", "<wake/>", "\xe3\x80", "\xc2", "\x80", "\xff", " "};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (auto pieces = rng() % 8; pieces != 0; --pieces) {
      if (rng() % 2 == 0) {
        text += seeds[rng() % std::size(seeds)];
      } else {
        text += static_cast<char>(rng() % 256);
      }
    }
    (void)is_stub(text);
    (void)is_wake_stub(text);
    (void)msg_park_dir("/h", text);
  }
}

TEST(MsgParkDir, HomeAnchoredAndTraversalSafe) {
  // Each character other than a letter, digit, dash or underscore becomes one '_'. A valid
  // multi-byte character counts as one and each malformed byte as one, so "../evil" keeps its
  // length but cannot climb out. An empty name gives the msgpark folder itself.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"kiv01", "/home/u/.kiv-claude/msgpark/kiv01"},
      {"A-z_09", "/home/u/.kiv-claude/msgpark/A-z_09"},
      {"../evil", "/home/u/.kiv-claude/msgpark/___evil"},
      {"..", "/home/u/.kiv-claude/msgpark/__"},
      {"a/b\\c", "/home/u/.kiv-claude/msgpark/a_b_c"},
      {"cli@node", "/home/u/.kiv-claude/msgpark/cli_node"},
      {"caf\xc3\xa9", "/home/u/.kiv-claude/msgpark/caf_"},      // one character, one '_'
      {"\xf0\x9f\x93\xa8x", "/home/u/.kiv-claude/msgpark/_x"},  // four bytes, one character
      {"a\xff\xe2\x80", "/home/u/.kiv-claude/msgpark/a___"},    // malformed bytes one each
      {"", "/home/u/.kiv-claude/msgpark/"},
  };
  for (const auto& [name, dir] : cases) EXPECT_EQ(msg_park_dir("/home/u", name), dir) << name;
  EXPECT_EQ(msg_park_dir("/h", "../evil"), "/h/.kiv-claude/msgpark/___evil");
  // home is used as given, backslashes and trailing space included; only the appended part uses
  // forward slashes.
  EXPECT_EQ(msg_park_dir("C:\\Users\\u ", "x"), "C:\\Users\\u /.kiv-claude/msgpark/x");  // home used unchanged
}

}  // namespace
}  // namespace ckiv::core
