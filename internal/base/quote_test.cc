/*
 * Checks Quote against a table of inputs and their expected quoted forms, covering the escapes,
 * invalid UTF-8, printable characters and characters that would not show, and checks IsPrintable
 * at the edges of its ranges.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace orvelagent {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw strings hold the expected escapes as literal backslash text; a want that is not a raw
  // string expects the input's own bytes between quotes.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, 10x", R"("plain text, 10x")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each offending byte on its own.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // Printable characters stay as they are.
      {"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD
      {"\xc2\xb5s", "\"\xc2\xb5s\""},
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},  // U+1FAE8, new in 15.0
      // Characters that would not show.
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xcd\xb8", R"("\u0378")"},      // unassigned
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    // The input can hold control bytes and invalid bytes, so the message gives its length instead
    // of printing it.
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

// Each pair sits on a boundary: 0xA0 and 0xAD are outside the L, M, N, P and S categories, 0x378
// is unassigned, and 0xE01EF is the last printable value below 0x110000.
TEST(IsPrintableTest, RangeEdges) {
  EXPECT_FALSE(IsPrintable(0x1F));
  EXPECT_TRUE(IsPrintable(0x20));
  EXPECT_TRUE(IsPrintable(0x7E));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_FALSE(IsPrintable(0xA0));
  EXPECT_TRUE(IsPrintable(0xA1));
  EXPECT_FALSE(IsPrintable(0xAD));
  EXPECT_TRUE(IsPrintable(0xFF));
  EXPECT_TRUE(IsPrintable(0x100));
  EXPECT_TRUE(IsPrintable(0x377));
  EXPECT_FALSE(IsPrintable(0x378));
  EXPECT_TRUE(IsPrintable(0x4E00));
  EXPECT_FALSE(IsPrintable(0xFFFF));
  EXPECT_TRUE(IsPrintable(0xE01EF));
  EXPECT_FALSE(IsPrintable(0xE01F0));
  EXPECT_FALSE(IsPrintable(0x10FFFF));
  // A value past U+10FFFF is not a character at all and is refused.
  EXPECT_FALSE(IsPrintable(0x110000));
}

}  // namespace
}  // namespace orvelagent
