#include "text/json_surrogates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ckiv::text {
namespace {

TEST(JsonSurrogates, OnlyUnpairedSurrogateEscapesAreReplaced) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"m":"cut \ud83d"})", R"({"m":"cut \ufffd"})"},
      {R"({"m":"\uDE00 low first"})", R"({"m":"\ufffd low first"})"},
      {R"({"m":"\ud83d\ud83d\ude00"})", R"({"m":"\ufffd\ud83d\ude00"})"},  // the second high has its pair
      {R"({"m":"\ud83d\u0041"})", R"({"m":"\ufffd\u0041"})"},
      {R"({"m":"\ude00\ud83d"})", R"({"m":"\ufffd\ufffd"})"},
      {R"({"m":"\\ud83d"})", std::nullopt},  // an escaped backslash, then plain text
      {R"({"m":"\\\ud83d"})", R"({"m":"\\\ufffd"})"},
      {R"({"m":"\ud83d\ude00 pair"})", std::nullopt},
      {R"({"m":"\u00e9 \n"})", std::nullopt},
      {R"({"m":"\ud83)", std::nullopt},  // torn: the parser's to refuse
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = replace_lone_surrogate_escapes(in);
    EXPECT_EQ(got, want) << in;
    if (got) {
      // Every rewrite must parse; with exceptions off, a parse failure shows as a discarded value.
      EXPECT_FALSE(nlohmann::json::parse(*got, nullptr, false).is_discarded()) << in;
    }
  }
}

TEST(JsonSurrogates, TheRepairReadsAsUPlusFffd) {
  auto repaired = replace_lone_surrogate_escapes(R"({"last_assistant_message":"done \ud83d"})");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(nlohmann::json::parse(*repaired)["last_assistant_message"], "done \xEF\xBF\xBD");
}

}  // namespace
}  // namespace ckiv::text
