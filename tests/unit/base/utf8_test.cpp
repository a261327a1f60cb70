#include <gtest/gtest.h>

#include "velmora/base/utf8.hpp"

namespace velmora {
namespace {

TEST(Utf8Test, WellFormedAndMalformedTexts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x8e\xae", true},      // U+1F3AE
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\xff", false},
      {"\x80", false},                 // continuation without a lead
      {"\xc3", false},                 // cut short
      {"\xe2\x82", false},
      {"\xc3\x28", false},             // bad continuation
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace velmora
