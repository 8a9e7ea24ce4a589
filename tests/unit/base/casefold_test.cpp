#include "base/casefold.h"

#include <gtest/gtest.h>

namespace q7 {

TEST(CaseFold, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"de-1", "DE-1", true},
      {"де-1", "ДЕ-1", true},               // Cyrillic
      {"ёжик", "ЁЖИК", true},               // Cyrillic with the 0400 block
      {"ґ", "Ґ", true},                     // Cyrillic pairs
      {"ÀÉÎÕÜ", "àéîõü", true},             // Latin-1
      {"ŁŚŻ", "łśż", true},                 // Latin Extended-A
      {"Ÿ", "ÿ", true},
      {"ΣΑΣ", "σας", true},                 // Greek with the final sigma
      {"ΆΈΏ", "άέώ", true},
      {"ԱԲ", "աբ", true},                   // Armenian
      {"ＡＢｃ", "ａｂＣ", true},             // fullwidth
      {"\u212A", "k", true},                // Kelvin sign
      {"\u2126", "ω", true},                // Ohm sign
      {"\u017F", "S", true},                // long s
      {"\u00B5", "\u039C", true},           // micro sign and capital mu
      {"ı", "I", false},                    // dotless i has no case partner
      {"İ", "i", false},
      {"де-1", "ДЕ-2", false},
      {"де", "де-1", false},
      {"e", "е", false},                    // Latin and Cyrillic look-alikes differ
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(CaseFold, ToLowerText) {
  EXPECT_EQ(toLowerText("ДЕ-1 Node ΣΑΣ Ա ＡZ"), "де-1 node σασ ա ａz");
  EXPECT_EQ(toLowerText("İ"), "i");
  EXPECT_EQ(toLowerText("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace q7
