/*
 * Checks is_session_limit_text, which recognises the usage-limit banner at the start of a message.
 * A case is true only when the text, after optional ASCII or Unicode white space, starts with the
 * exact apostrophe-and-case phrase "You've hit your" followed by "limit" alone or by a single word
 * of 1 to 24 characters and then " limit".
 */
#include "transcript/session_limit_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ckiv::transcript {
namespace {

TEST(SessionLimitText, OneWordKindOfLimitAfterLeadingWhitespace) {
  // The 24 and 25 character words mark the length bound, while the double space and the two-word
  // "monthly spend" show that exactly one non-empty word is allowed between "your" and "limit".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"You've hit your 5-hour limit \xc2\xb7 resets 1:48am (UTC)", true},
      {"You've hit your weekly limit \xc2\xb7 resets 1:48am (UTC)", true},
      {"You've hit your Opus limit \xc2\xb7 resets 1:48am (UTC)", true},
      {"You've hit your usage limit \xc2\xb7 resets 1:48am (UTC)", true},
      {"You've hit your monthly spend limit \xc2\xb7 raise it at https://console.anthropic.com", false},
      {"You've hit your limit \xc2\xb7 resets 1:18am (UTC)", true},  // no kind when overage is refused too
      {"You've hit your  limit", false},
      {"You've hit your " + std::string(25, 'x') + " limit", false},
      {"You've hit your " + std::string(24, 'x') + " limit", true},
      {"You've hit your session limit \xc2\xb7 resets 7:50pm (America/Los_Angeles)", true},
      {"You've hit your session limit", true},
      {"You've hit your session limitless joy", true},  // what follows is not looked at
      {"   You've hit your session limit", true},
      {"\n\r\t You've hit your session limit \xc2\xb7 resets 3am", true},
      {"You've hit your session limi", false},
      {"you've hit your session limit", false},
      {"You\xe2\x80\x99ve hit your session limit", false},  // typographic apostrophe is another text
      {"Note: You've hit your session limit", false},
      {"\xc2\xa0\xe3\x80\x80You've hit your session limit", true},  // Unicode white space too
      {"\xc2You've hit your session limit", false},                 // a stray byte is not white space
      {"", false},
      {"   ", false},
      {std::string("\0You've hit your session limit", 30), false},
  };
  for (const auto& [text, banner] : cases) EXPECT_EQ(is_session_limit_text(text), banner) << text;
}

}  // namespace
}  // namespace ckiv::transcript
