// Colour themes contributed by plugins: a base set of colours and optional overrides for twelve
// parts of the interface. Colours are carried as given, unchecked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quib/plugins/events_common.hpp"

namespace quib::plugins {

// All the members share one type, so inserting or reordering a colour silently moves the values of
// positional initialisers to other colours. The nineteen keys of
// serialize_theme_component_colors_to_value match these fields and have to be kept in step. An
// empty string is a present colour, written as a string and not as null.
struct ThemeComponentColors {
  std::optional<std::string> surface;
  std::optional<std::string> surface_highlight;
  std::optional<std::string> surface_active;
  std::optional<std::string> text;
  std::optional<std::string> text_subtle;
  std::optional<std::string> text_subtlest;
  std::optional<std::string> border;
  std::optional<std::string> border_subtle;
  std::optional<std::string> border_focus;
  std::optional<std::string> shadow;
  std::optional<std::string> backdrop;
  std::optional<std::string> selection;
  std::optional<std::string> primary;
  std::optional<std::string> secondary;
  std::optional<std::string> info;
  std::optional<std::string> success;
  std::optional<std::string> notice;
  std::optional<std::string> warning;
  std::optional<std::string> danger;
  bool operator==(const ThemeComponentColors&) const = default;
};

// There are two levels of absence: a part can be missing, or be present with none of its colours
// set. For example, a menu left out and a menu holding a default ThemeComponentColors compare
// unequal, though neither gives a colour.
struct ThemeComponents {
  std::optional<ThemeComponentColors> dialog;
  std::optional<ThemeComponentColors> menu;
  std::optional<ThemeComponentColors> toast;
  std::optional<ThemeComponentColors> sidebar;
  std::optional<ThemeComponentColors> response_pane;
  std::optional<ThemeComponentColors> app_header;
  std::optional<ThemeComponentColors> button;
  std::optional<ThemeComponentColors> banner;
  std::optional<ThemeComponentColors> template_tag;
  std::optional<ThemeComponentColors> url_bar;
  std::optional<ThemeComponentColors> editor;
  std::optional<ThemeComponentColors> input;
  bool operator==(const ThemeComponents&) const = default;
};

struct Theme {
  std::string id;
  std::string label;
  bool dark = false;
  // The base set is a required member, yet each colour in it can still be absent, so code that
  // falls back from a component to the base needs to handle a colour missing in both.
  ThemeComponentColors base;
  std::optional<ThemeComponents> components;
  bool operator==(const Theme&) const = default;
};

struct GetThemesRequest {
  bool operator==(const GetThemesRequest&) const = default;
};

// Themes are kept in a list, so order and duplicates are preserved and both count in equality;
// nothing in the type makes ids unique.
struct GetThemesResponse {
  std::vector<Theme> themes;
  bool operator==(const GetThemesResponse&) const = default;
};

// One overload for each level of nesting, from the colour set up to the reply, so every record
// type held inside another has a schema of its own.
const codec::RecordSchema<ThemeComponentColors>& record_schema(const ThemeComponentColors*);
const codec::RecordSchema<ThemeComponents>& record_schema(const ThemeComponents*);
const codec::RecordSchema<Theme>& record_schema(const Theme*);
const codec::RecordSchema<GetThemesRequest>& record_schema(const GetThemesRequest*);
const codec::RecordSchema<GetThemesResponse>& record_schema(const GetThemesResponse*);

// The JSON value of a colour set: its nineteen keys, each a string or null.
codec::Json serialize_theme_component_colors_to_value(const ThemeComponentColors& colors);

}  // namespace quib::plugins
