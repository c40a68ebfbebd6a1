/*
 * Tests the keystroke answers built for the terminal and their JSON rendering. Each commands_for_*
 * function returns an Answer, a sequence of key, delay, text and commit commands. submitted()
 * gives the standard stash, type, enter and commit frame these answers are compared with, and
 * expect_sequence_rules checks the rules every sequence keeps. frame_envelope, strip_cr and
 * blank_controls are tested on their own, and render_answer serialises an Answer.
 */
#include "translate/commands.h"
#include "translate/print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ckiv::translate {
namespace {

const OutputCommand STASH = Key{"ctrl+s"};
const OutputCommand ENTER = Key{"enter"};
OutputCommand wait(std::uint64_t ms) { return Delay{ms}; }
OutputCommand type(std::string text) { return Text{std::move(text)}; }
const OutputCommand COMMIT = Commit{};

// This is a stash key, 50 ms, the text, 70 ms, enter, 50 ms, and then the commit.
Answer submitted(const std::string& text) { return {STASH, wait(50), type(text), wait(70), ENTER, wait(50), COMMIT}; }

// What every sequence keeps: one commit, last; no CR typed; stash before each
// text; a delay never last.
void expect_sequence_rules(const Answer& answer) {
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back(), COMMIT);
  EXPECT_EQ(std::count(answer.begin(), answer.end(), COMMIT), 1);
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (const auto* text = std::get_if<Text>(&answer[i])) {
      EXPECT_EQ(text->text.find('\r'), std::string::npos);
      // A text must have a stash two places before it, with a delay between them, so a text at
      // index 0 or 1 fails at once.
      ASSERT_GE(i, 2u);
      EXPECT_EQ(answer[i - 2], STASH);
    }
  }
}

TEST(FullTyping, FramesTheEnvelopeAndSubmitsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<EVENT type="msg" from="a">hi</EVENT>)", "<EVENT type=\"msg\" from=\"a\">\nhi\n</EVENT>"},
      {"<EVENT type=\"msg\">a\nb\r\nc</EVENT>", "<EVENT type=\"msg\">\na b  c\n</EVENT>"},
      {"a\nb\r\nc", "a b  c"},
      {"", ""},
      {"<EVENT-PART seq=\"1/2\">chunk</EVENT-PART>", "<EVENT-PART seq=\"1/2\">chunk</EVENT-PART>"},
      // Entities and the core's <br> stay as sent.
      {"<EVENT from=\"a\">x &amp; y<br>z</EVENT>", "<EVENT from=\"a\">\nx &amp; y<br>z\n</EVENT>"},
  };
  for (const auto& [envelope, typed] : cases) {
    auto answer = commands_for_full_typing(envelope);
    EXPECT_EQ(answer, submitted(typed)) << envelope;
    expect_sequence_rules(answer);
  }
}

TEST(FullTyping, PeerControlCharactersNeverReachTheTerminalAsKeys) {
  // ESC, ^C, ^D, TAB, BS, DEL and a C1 CSI, each one blank; the framing LFs are the only ones.
  const std::string envelope = "<EVENT from=\"a\">x\x1b[2Jy\x03\x04\tz\x08\x7f\xc2\x9bq\xc3\xa9</EVENT>";
  // Each control character becomes one space; the two-byte C1 CSI also becomes a single space, and
  // the é stays intact.
  EXPECT_EQ(commands_for_full_typing(envelope), submitted("<EVENT from=\"a\">\nx [2Jy   z   q\xc3\xa9\n</EVENT>"));
}

TEST(FullTyping, TextThatWouldStartShellOrSlashModeStaysAPrompt) {
  // A leading '!' or '/' gets a space in front, so the terminal sees a prompt instead of a mode
  // switch.
  EXPECT_EQ(commands_for_full_typing("!rm -rf ~"), submitted(" !rm -rf ~"));
  EXPECT_EQ(commands_for_full_typing("/clear"), submitted(" /clear"));
  // After neutralising: a leading LF becomes a blank, which already keeps it a prompt.
  EXPECT_EQ(commands_for_full_typing("\n/exit"), submitted(" /exit"));
  // Only the first character matters; '/' and '!' later in the text are left alone.
  EXPECT_EQ(commands_for_full_typing("a /b !c"), submitted("a /b !c"));
}

TEST(FrameEnvelope, SplitsAtTheFirstTagEndAndTheLastClose) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<EVENT>body</EVENT>", "<EVENT>\nbody\n</EVENT>"},
      {"<EVENT></EVENT>", "<EVENT>\n\n</EVENT>"},
      {"plain payload, no tags", "plain payload, no tags"},
      {"<EVENT no close", "<EVENT no close"},
      {R"(<EVENT-PART seq="1/2" id="abcd1234">chunk</EVENT-PART>)",
       R"(<EVENT-PART seq="1/2" id="abcd1234">chunk</EVENT-PART>)"},
      {"<EVENT a>1</EVENT><EVENT b>2</EVENT>", "<EVENT a>\n1</EVENT><EVENT b>2\n</EVENT>"},
      {"</EVENT>x>", "</EVENT>x>"},  // the close starts inside the first tag
      {"<EVENT>b</EVENT> tail", "<EVENT>\nb\n</EVENT> tail"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(frame_envelope(in), out) << in;
}

TEST(TextTransforms, CrLfAndControls) {
  // strip_cr removes every CR, a lone one included, instead of turning it into a blank.
  EXPECT_EQ(strip_cr("a\r\nb\rc"), "a\nbc");
  EXPECT_EQ(strip_cr("plain"), "plain");
  // In Kept mode, LF survives while TAB and ESC each become a space.
  EXPECT_EQ(blank_controls("a\nb\tc\x1b", LineFeeds::Kept), "a\nb c ");
  EXPECT_EQ(blank_controls("a\nb", LineFeeds::Replaced), "a b");
  // A lone 0xC2 or one before a non-C1 byte is not a control.
  EXPECT_EQ(blank_controls("\xc2\xa0\xc2", LineFeeds::Replaced), "\xc2\xa0\xc2");
}

TEST(Checkpoint, TypesClear) { EXPECT_EQ(commands_for_checkpoint(), submitted("/clear")); }

TEST(Stub, TypesTheStub) { EXPECT_EQ(commands_for_stub("<msg from=\"a\"/>"), submitted("<msg from=\"a\"/>")); }

TEST(Fire, RenameBeforeWakeWithTheirDelays) {
  EXPECT_EQ(commands_for_fire(std::string("x @ y"), std::string("Resume T3")),
            (Answer{STASH, wait(50), type("/rename x @ y"), wait(70), ENTER, wait(150), STASH, wait(50),
                    type("<wake/>"), wait(70), ENTER, wait(50), COMMIT}));
  EXPECT_EQ(commands_for_fire(std::string("a\nb\r\nc"), std::nullopt), submitted("/rename a b  c"));
  // The name is blanked like envelope text: line feeds and the ESC each become spaces.
  EXPECT_EQ(commands_for_fire(std::string("n\x1b"), std::nullopt), submitted("/rename n "));
  // The wake's directive is never typed.
  EXPECT_EQ(commands_for_fire(std::nullopt, std::string("secret directive")), submitted("<wake/>"));
  // With nothing to fire, the answer is only the commit.
  EXPECT_EQ(commands_for_fire(std::nullopt, std::nullopt), Answer{COMMIT});
  expect_sequence_rules(commands_for_fire(std::string("n"), std::string("w")));
}

TEST(RoleEdit, DraftKeepsItsLineFeedsAndIsNeverSubmitted) {
  EXPECT_EQ(commands_for_role_edit("line1\nline2", std::nullopt),
            (Answer{STASH, wait(50), type("<kivc_role_edit>\nline1\nline2\n</kivc_role_edit>"), COMMIT}));
  EXPECT_EQ(commands_for_role_edit("R", std::string("D")),
            (Answer{STASH, wait(50),
                    type("<kivc_role_edit>\nR\n</kivc_role_edit>\n<kivc_desc_edit>\nD\n</kivc_desc_edit>"), COMMIT}));
  // The CR is dropped, the LF is kept and the ESC becomes a space; an empty description still
  // yields an empty desc block.
  EXPECT_EQ(commands_for_role_edit("r\r\n\x1b", std::string("")),
            (Answer{STASH, wait(50),
                    type("<kivc_role_edit>\nr\n \n</kivc_role_edit>\n<kivc_desc_edit>\n\n</kivc_desc_edit>"), COMMIT}));
}

TEST(RenderAnswer, OneArrayOfSingleFieldObjects) {
  auto line = render_answer(commands_for_stub("<msg from=\"a\"/>"));
  // Each command becomes an object with one field, and the whole answer is one line with no raw
  // LF.
  EXPECT_EQ(line, R"([{"key":"ctrl+s"},{"delay_ms":50},{"text":"<msg from=\"a\"/>"},{"delay_ms":70},{"key":"enter"},)"
                  R"({"delay_ms":50},{"commit":true}])");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Text that is not UTF-8 never breaks the answer's JSON.
  auto odd = nlohmann::json::parse(render_answer({Text{"a\xff"}, Commit{}}));
  // An invalid byte is replaced with U+FFFD, so the output still parses.
  EXPECT_EQ(odd[0]["text"], "a\xef\xbf\xbd");
  // A LF inside text appears as the JSON escape \n, so the rendered answer stays on one line.
  EXPECT_EQ(render_answer({Text{"a\nb"}}), R"([{"text":"a\nb"}])");
}

}  // namespace
}  // namespace ckiv::translate
