/*
 * Checks the transcript extractor by feeding JSONL transcript text through a string source into
 * extract and parsing what the sink receives back into one JSON record per line. The helpers user,
 * assistant_text and hook build transcript lines of the shapes extract reads, and input and agent
 * build the records a test expects. Each test then compares the records, the raw output bytes or
 * the three ExtractCounts values that extract returns.
 */
#include "digest/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "digest/records.h"
#include "platform/files.h"

namespace ckiv::digest {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// An in-memory ByteSink that keeps every byte written to it. Setting fail_ makes both write and
// flush report failure, so a test can see how extract handles a sink that stops accepting output.
class StringSink : public ByteSink {
 public:
  bool write(std::string_view bytes) override {
    if (fail_) return false;
    text.append(bytes);
    return true;
  }
  bool flush() override { return !fail_; }
  std::string text;
  bool fail_ = false;
};

// The outcome of one extraction: the parsed output records, the counts extract returned and the
// exact output text.
struct Run {
  std::vector<json> records;
  ExtractCounts counts;
  std::string raw;
};

// Runs extract over the given text. EXPECT_TRUE records a failure without ending the test, so when
// extract fails the counts keep their default values. The output is then split at each newline and
// every line is parsed as one JSON record.
Run run(const std::string& transcript) {
  text::StringSource source(transcript);
  StringSink sink;
  auto result = extract(source, sink);
  Run out;
  EXPECT_TRUE(result);
  if (result) out.counts = *result;
  out.raw = sink.text;
  std::size_t start = 0;
  while (start < sink.text.size()) {
    auto end = sink.text.find('\n', start);
    out.records.push_back(json::parse(sink.text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// A typed user line whose content is a plain string. The timestamp defaults to a fixed value so
// that expected input records can repeat it.
std::string user(const std::string& content, const std::string& ts = "2026-06-15T10:00:00Z") {
  return json{{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", content}}}}.dump() + "\n";
}
std::string assistant_text(const std::string& text) {
  return json{{"type", "assistant"},
              {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
             .dump() +
         "\n";
}
// A hook_success attachment line. The stdout field is added only when stdout_value is not null, so
// passing nullptr leaves the field out entirely.
std::string hook(const std::string& name, const json& content, const json& stdout_value,
                 const std::string& ts = "2026-07-10T10:00:00Z") {
  json attachment = {{"type", "hook_success"}, {"hookName", name}, {"content", content}};
  if (!stdout_value.is_null()) attachment["stdout"] = stdout_value;
  return json{{"type", "attachment"}, {"timestamp", ts}, {"attachment", attachment}}.dump() + "\n";
}
json input(const std::string& text, const std::string& ts) { return {{"role", "input"}, {"text", text}, {"ts", ts}}; }
json agent(const std::string& text) { return {{"role", "agent"}, {"text", text}}; }

// The two delivery shapes the hooks carry: a single EVENT frame and a multi-line kivc_messages
// block.
const std::string FRAME = R"(<EVENT type="message" from="peer" id="m1">hi</EVENT>)";
const std::string BLOCK = "<kivc_messages from=\"peer\">\nline one\nline two\n</kivc_messages>";

TEST(Extract, TypedTextAgentTextAndTools) {
  auto r = run(
      user("hello") +
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"hi"},{"type":"tool_use","name":"Write","input":{"file_path":"/a.txt","content":"x"}},{"type":"tool_use","name":"Bash","input":{"description":"d","command":"ls"}},{"type":"tool_use","input":{"zeta":1,"alpha":false}},{"type":"tool_use","name":"N","input":{"x":[1],"y":{}}},{"type":"tool_use","name":"M"}]}})"
      "\n");
  // The thinking block yields no record. Write takes its arg from file_path, and Bash takes its
  // arg from command rather than description. A call with no name gets the name "", and a call
  // with no input gets the arg "".
  EXPECT_THAT(r.records, ElementsAre(input("hello", "2026-06-15T10:00:00Z"), agent("hi"),
                                     json{{"role", "tool"}, {"tool", {{"arg", "/a.txt"}, {"name", "Write"}}}},
                                     json{{"role", "tool"}, {"tool", {{"arg", "ls"}, {"name", "Bash"}}}},
                                     json{{"role", "tool"}, {"tool", {{"arg", "false"}, {"name", ""}}}},
                                     json{{"role", "tool"}, {"tool", {{"arg", R"({"x":[1],"y":{}})"}, {"name", "N"}}}},
                                     json{{"role", "tool"}, {"tool", {{"arg", ""}, {"name", "M"}}}}));
  // Two transcript lines, with one typed turn and one input record.
  EXPECT_EQ(r.counts, (ExtractCounts{2, 1, 1}));
}

TEST(Extract, SkipsWhatIsNoRecordAndKeepsGoing) {
  auto r =
      run(std::string(R"({"type":"attachment","attachment":{}})") + "\n" +
          R"({"type":"last-prompt","lastPrompt":"x"})" + "\n" + "this is not json\n\n" +
          "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"\xFF\xFE\"}}\n" +  // invalid UTF-8
          std::string(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"x"}]}})") +
          "\n" + assistant_text("only this") + R"({"type":"assistant","message":{"role":"assist)");  // torn last line
  // Of the eight lines, only the assistant text becomes a record. The empty attachment, the
  // last-prompt line, the non-JSON line, the blank line, the invalid UTF-8 user line, the
  // tool_result turn and the torn final line are all passed over without ending the run.
  EXPECT_THAT(r.records, ElementsAre(agent("only this")));
  // Four of the lines still count as entries, even though only one of them yields a record.
  EXPECT_EQ(r.counts.entries, 4u);
}

TEST(Extract, UnicodeReadsBackUnchangedAndEscapesAreRight) {
  auto r = run(assistant_text("done — built clean") + assistant_text("tab\tquote\"ctl\x01"));
  EXPECT_THAT(r.records, ElementsAre(agent("done — built clean"), agent("tab\tquote\"ctl\x01")));
  EXPECT_NE(r.raw.find("done — built clean"), std::string::npos);
  EXPECT_NE(r.raw.find("\\u0001"), std::string::npos);
}

// The fast writer and the record builder must agree: the same compact
// record with sorted keys, byte for byte where no control character needs
// one of JSON's two spellings.
TEST(Extract, WriterMatchesTheRecordBuilder) {
  for (const std::string text : {"", "plain", "é😀 \x7f", "\n\r\t\x1f\"\\/", "\b\f"}) {
    // Backspace and form feed each have two valid JSON spellings, so for those texts only the
    // parsed values are compared, not the bytes.
    const bool same_spelling = text.find_first_of("\b\f") == std::string::npos;
    std::string fast;
    append_text_record(fast, "input", text, "ts");
    const auto built = digest_record("input", text, std::nullopt, "ts");
    EXPECT_EQ(json::parse(fast), built);
    if (same_spelling) {
      EXPECT_EQ(fast, built.dump() + "\n");
    }
    fast.clear();
    // The record builder is given an empty timestamp where the fast writer is given none. The two
    // outputs can match only if both leave the ts field out.
    append_tool_record(fast, text, "a" + text, std::nullopt);
    const auto tool = digest_record("tool", std::nullopt, json{{"arg", "a" + text}, {"name", text}}, "");
    EXPECT_EQ(json::parse(fast), tool);
    if (same_spelling) {
      EXPECT_EQ(fast, tool.dump() + "\n");
    }
  }
}

TEST(Extract, ClaudeCodeWrappersAreFiltered) {
  auto r = run(
      user(
          "<command-name>/model</command-name><command-message>model</command-message><command-args>opus</command-args>") +
      user(
          "<command-name>/clear</command-name>\n<command-message>clear</command-message>\n<command-args></command-args>") +
      user("<local-command-caveat>Caveat: run locally</local-command-caveat>") +
      user("<system-reminder>only a reminder</system-reminder>") +
      user(
          "<system-reminder>boundary head</system-reminder>\nreal ask about <system-reminder> tags in prose\n<system-reminder>boundary tail</system-reminder>"));
  std::vector<std::string> texts;
  for (const auto& rec : r.records) texts.push_back(rec["text"]);
  // A command wrapper becomes the command name followed by its non-empty args, as in "/model opus"
  // and "/clear". A caveat or a reminder with nothing else yields no record. Reminders are removed
  // only at the edges of a turn, so a tag mentioned in the prose survives.
  EXPECT_THAT(texts, ElementsAre("/model opus", "/clear", "real ask about <system-reminder> tags in prose"));
  // All five turns count as typed, even though only three of them yield records.
  EXPECT_EQ(r.counts.typed_user_turns, 5u);
}

// Claude Code 2.1 writes turns of its own into the transcript; none of them
// was typed, and none may seal a turn as input.
TEST(Extract, TurnsClaudeCodeWritesItselfAreNoInput) {
  const std::string compact_summary =
      R"({"type":"user","isCompactSummary":true,"isVisibleInTranscriptOnly":true,"message":{"role":"user","content":"This session is being continued from a previous conversation"}})";
  const std::string meta_caveat =
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":"<local-command-caveat>Caveat</local-command-caveat>"}})";
  const std::string peer =
      R"({"type":"user","isMeta":true,"origin":{"kind":"peer"},"message":{"role":"user","content":"Another Claude session sent a message:\nhi"}})";
  const std::string task_list =
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"<task-notification>\n<status>completed</status>\n</task-notification>"}]}})";
  auto r = run(compact_summary + "\n" + meta_caveat + "\n" + peer + "\n" +
               user("<local-command-stdout>Compacted (ctrl+o to see full summary)</local-command-stdout>") +
               user("<task-notification>\n<task-id>a</task-id>\n</task-notification>") + task_list + "\n");
  EXPECT_TRUE(r.records.empty());
  // Six entries, and none of them counts as a typed turn or as an input.
  EXPECT_EQ(r.counts, (ExtractCounts{6, 0, 0}));
  // The interrupt marker is input: the watch reads it as a turn of its own.
  auto marker = run(
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})"
      "\n");
  ASSERT_EQ(marker.records.size(), 1u);
  EXPECT_EQ(marker.records[0]["text"], "[Request interrupted by user for tool use]");
}

TEST(Extract, DeliveryHooksYieldTheirFrames) {
  // content and stdout carry the same frame: one record.
  auto same = run(hook("UserPromptSubmit", FRAME, FRAME + "\n"));
  // When content and stdout carry the same frame, only one record is written, and it takes the
  // hook's timestamp.
  EXPECT_THAT(same.records, ElementsAre(input(FRAME, "2026-07-10T10:00:00Z")));
  // The tool events: empty content, envelope on stdout.
  for (const std::string event : {"PreToolUse", "PostToolUse", "PostToolUseFailure"}) {
    auto tool =
        run(hook(event + ":PowerShell", "",
                 json{{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", BLOCK}}}}.dump()));
    // For the tool events the delivered text comes from hookSpecificOutput.additionalContext
    // inside the stdout JSON.
    EXPECT_THAT(tool.records, ElementsAre(input(BLOCK, "2026-07-10T10:00:00Z"))) << event;
  }
  // Array content holding a block followed by a frame yields two separate records, in that order.
  auto two = run(hook("UserPromptSubmit", json::array({BLOCK + "\n" + FRAME}), nullptr));
  ASSERT_EQ(two.records.size(), 2u);
  EXPECT_EQ(two.records[0]["text"], BLOCK);
  EXPECT_EQ(two.records[1]["text"], FRAME);
  auto none = run(
      hook("SessionStart:startup", FRAME, nullptr) +
      R"({"type":"attachment","attachment":{"type":"hook_additional_context","hookName":"UserPromptSubmit","content":[")" +
      "x" + R"("]}})" + "\n" + hook("UserPromptSubmit", "<kivc_reachability>no frame</kivc_reachability>", nullptr));
  // A SessionStart hook, a hook_additional_context attachment and a reachability tag without a
  // frame all yield nothing.
  EXPECT_TRUE(none.records.empty());
}

TEST(Extract, StubsAreReplacedByTheirDelivery) {
  auto msg = run(user("<msg from=\"peer\"/>", "2026-07-10T11:00:00Z") +
                 hook("UserPromptSubmit", BLOCK, nullptr, "2026-07-10T11:00:01Z") + assistant_text("ok"));
  // The msg stub is replaced by the delivered block, and the record keeps the stub's timestamp
  // rather than the hook's.
  EXPECT_THAT(msg.records, ElementsAre(input(BLOCK, "2026-07-10T11:00:00Z"), agent("ok")));

  // A wake stub that no delivery follows stays as it was typed, whether more lines come after it
  // or it is the last line.
  auto wake = run(user("<wake/>", "t1") + assistant_text("ok"));
  EXPECT_THAT(wake.records, ElementsAre(input("<wake/>", "t1"), agent("ok")));
  auto wake_last = run(user("<wake/>", "t1"));
  EXPECT_THAT(wake_last.records, ElementsAre(input("<wake/>", "t1")));

  auto reminded = run(user("<system-reminder>noise</system-reminder>\n<wake/>", "t1") +
                      hook("UserPromptSubmit", FRAME, nullptr, "t2"));
  // The reminder is removed first, so the remaining wake is still treated as a stub and takes the
  // frame.
  EXPECT_THAT(reminded.records, ElementsAre(input(FRAME, "t1")));

  auto two_frames = run(user("<wake/>", "t1") + hook("UserPromptSubmit", FRAME, nullptr, "t2") +
                        hook("PreToolUse:Bash", BLOCK, nullptr, "t3"));
  // Two deliveries after one stub are joined with a blank line into a single record.
  EXPECT_THAT(two_frames.records, ElementsAre(input(FRAME + "\n\n" + BLOCK, "t1")));

  auto typed = run(user("build the thing", "t1") + hook("PreToolUse:Bash", FRAME, nullptr, "t2"));
  // A typed turn is no stub, so the later frame becomes its own input record and keeps its own
  // timestamp.
  EXPECT_THAT(typed.records, ElementsAre(input("build the thing", "t1"), input(FRAME, "t2")));
  EXPECT_EQ(typed.counts.input_records, 2u);
}

TEST(Extract, Counts) {
  EXPECT_EQ(run(user("<local-command-caveat>a</local-command-caveat>") +
                user("<local-command-caveat>b</local-command-caveat>"))
                .counts,
            (ExtractCounts{2, 2, 0}));
  // Assistant text is an entry but neither a typed turn nor an input.
  EXPECT_EQ(run(assistant_text("x")).counts, (ExtractCounts{1, 0, 0}));
  EXPECT_EQ(run(user("hello")).counts, (ExtractCounts{1, 1, 1}));
  EXPECT_EQ(run("").counts, (ExtractCounts{0, 0, 0}));
}

TEST(Extract, ALineOfFiftyMegabytesIsRead) {
  // 50u << 20 is 52,428,800 bytes, all inside a single user line.
  const std::string big(50u << 20, 'a');
  const std::string text =
      R"({"type":"user","message":{"role":"user","content":")" + big + "\"}}\n" + assistant_text("after");
  text::StringSource source(text);
  StringSink sink;
  auto result = extract(source, sink);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ExtractCounts{2, 1, 1}));
  // The large text is copied into the output unchanged and is followed by the next record.
  EXPECT_EQ(sink.text, R"({"role":"input","text":")" + big + "\"}\n" + R"({"role":"agent","text":"after"})" + "\n");
}

TEST(Extract, AWriteFailureEndsTheExtraction) {
  const std::string text = user("hello");
  text::StringSource source(text);
  StringSink sink;
  sink.fail_ = true;
  auto result = extract(source, sink);
  // Because the sink refuses the first write, extract reports failure instead of returning counts.
  EXPECT_FALSE(result);
}

TEST(Extract, RealTranscripts) {
  // The recorded transcripts from the sample folder are passed through the same run helper.
  auto text = platform::read_file(CLAUDE_KIV_SAMPLES_DIR "/transcripts/print-resume-continue-compact.jsonl");
  ASSERT_TRUE(text);
  auto r = run(*text);
  std::vector<std::string> inputs;
  for (const auto& rec : r.records) {
    if (rec["role"] == "input") inputs.push_back(rec["text"]);
  }
  // Neither the compaction summary nor the command's stdout reads as typed.
  EXPECT_THAT(inputs, ElementsAre("first turn", "second turn via resume", "third turn via continue", "/compact"));

  text = platform::read_file(CLAUDE_KIV_SAMPLES_DIR "/transcripts/interactive-after-clear-with-uds-message.jsonl");
  ASSERT_TRUE(text);
  r = run(*text);
  inputs.clear();
  for (const auto& rec : r.records) {
    if (rec["role"] == "input") inputs.push_back(rec["text"]);
  }
  // In the second transcript, only "/clear" and the later typed line should read as input.
  EXPECT_THAT(inputs, ElementsAre("/clear", "hello after clear"));
}

}  // namespace
}  // namespace ckiv::digest
