// The font lists, and the fontconfig enumerator that feeds them in the program.
#include "quib/fonts/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <set>

namespace quib::fonts {
namespace {

class FontconfigEnumerator final : public FontEnumerator {
 public:
  std::vector<std::string> fixed_pitch_families() override { return families(true); }
  std::vector<std::string> all_families() override { return families(false); }

 private:
  // The first family name of every installed face (later ones are translations of it).
  static std::vector<std::string> families(bool fixed_only) {
    std::vector<std::string> names;
    if (!FcInit()) return names;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_SPACING, nullptr);
    FcFontSet* set = pattern && objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    for (int i = 0; set && i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch || !family) continue;
      int spacing = FC_PROPORTIONAL;
      const bool has_spacing = FcPatternGetInteger(set->fonts[i], FC_SPACING, 0, &spacing) == FcResultMatch;
      if (fixed_only && !(has_spacing && (spacing == FC_MONO || spacing == FC_CHARCELL))) continue;
      names.emplace_back(reinterpret_cast<const char*>(family));
    }
    if (set) FcFontSetDestroy(set);
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return names;
  }
};

}  // namespace

std::unique_ptr<FontEnumerator> fontconfig_enumerator() { return std::make_unique<FontconfigEnumerator>(); }

FontLists list_fonts(FontEnumerator& enumerator) {
  // std::string compares bytes, which is the order wanted.
  std::set<std::string> editor;
  for (auto& name : enumerator.fixed_pitch_families()) editor.insert(std::move(name));
  std::set<std::string> ui;
  for (auto& name : enumerator.all_families()) {
    if (!editor.contains(name)) ui.insert(std::move(name));
  }
  return {{editor.begin(), editor.end()}, {ui.begin(), ui.end()}};
}

}  // namespace quib::fonts
