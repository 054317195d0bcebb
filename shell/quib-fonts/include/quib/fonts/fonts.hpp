// Which fonts the front end may offer: the monospaced families for the editor and the remaining
// families for the interface. The enumeration is the platform's (fontconfig here); tests give
// their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quib::fonts {

// The installed font families. Names may repeat; neither list is in any order.
class FontEnumerator {
 public:
  virtual ~FontEnumerator() = default;
  virtual std::vector<std::string> fixed_pitch_families() = 0;
  virtual std::vector<std::string> all_families() = 0;
};

// fontconfig's families; fixed pitch means fontconfig's spacing mono or charcell.
std::unique_ptr<FontEnumerator> fontconfig_enumerator();

struct FontLists {
  std::vector<std::string> editor_fonts;  // the fixed-pitch families
  std::vector<std::string> ui_fonts;      // every other family
  bool operator==(const FontLists&) const = default;
};

// Both lists without repeats, in ascending order of the names' bytes ("Z" before "a"); a family
// the enumerator calls fixed-pitch is listed for the editor only.
FontLists list_fonts(FontEnumerator& enumerator);

}  // namespace quib::fonts
