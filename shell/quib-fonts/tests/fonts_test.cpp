// The font lists from a stub enumerator, and fontconfig's own answer on this machine.
#include <gtest/gtest.h>

#include <algorithm>

#include "quib/fonts/fonts.hpp"

namespace quib::fonts {
namespace {

// Runs list_fonts on fixed names, where the exact result can be stated, and on fontconfig's
// enumerator, where the installed fonts vary and only order and disjointness can be tested.
class StubEnumerator final : public FontEnumerator {
 public:
  std::vector<std::string> fixed_pitch_families() override { return {"mono", "Fira Code", "Fira Code"}; }
  std::vector<std::string> all_families() override {
    // Fira Code and mono must drop out as editor fonts, and the second Zapf as a duplicate. The
    // byte 0xC3 sorts after "a" (0x61).
    return {"arial", "Zapf", "Fira Code", "mono", "Arial", "\xc3\x89lan", "Zapf"};
  }
};

TEST(Fonts, FixedPitchFamiliesGoToTheEditorOnlyAndBothListsSortByBytes) {
  StubEnumerator stub;
  EXPECT_EQ(list_fonts(stub), (FontLists{{"Fira Code", "mono"}, {"Arial", "Zapf", "arial", "\xc3\x89lan"}}));
}

TEST(Fonts, FontconfigListsAreSortedAndDisjoint) {
  auto enumerator = fontconfig_enumerator();
  const FontLists lists = list_fonts(*enumerator);
  EXPECT_TRUE(std::ranges::is_sorted(lists.editor_fonts));
  EXPECT_TRUE(std::ranges::is_sorted(lists.ui_fonts));
  for (const auto& name : lists.editor_fonts) {
    EXPECT_FALSE(std::ranges::binary_search(lists.ui_fonts, name)) << name;
  }
}

}  // namespace
}  // namespace quib::fonts
