// Field tables of the theme payloads.
#include "quib/plugins/events_theme.hpp"

#include "quib/codec/codec.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Describes the theme payloads to the JSON codec, one static schema for each struct, and turns a
// set of component colours into a JSON value. An overload of record_schema is chosen by pointer
// type alone, so the argument's value does not matter. The tables are built on first use and then
// shared by every caller through const references.
const RecordSchema<ThemeComponentColors>& record_schema(const ThemeComponentColors*) {
  using C = ThemeComponentColors;
  // Keys are spelled out by hand, not derived from the members: surface_highlight is written as
  // surfaceHighlight. A new member therefore needs its own row here.
  static const Field<C> fields[] = {
      field<&C::surface>("surface"),
      field<&C::surface_highlight>("surfaceHighlight"),
      field<&C::surface_active>("surfaceActive"),
      field<&C::text>("text"),
      field<&C::text_subtle>("textSubtle"),
      field<&C::text_subtlest>("textSubtlest"),
      field<&C::border>("border"),
      field<&C::border_subtle>("borderSubtle"),
      field<&C::border_focus>("borderFocus"),
      field<&C::shadow>("shadow"),
      field<&C::backdrop>("backdrop"),
      field<&C::selection>("selection"),
      field<&C::primary>("primary"),
      field<&C::secondary>("secondary"),
      field<&C::info>("info"),
      field<&C::success>("success"),
      field<&C::notice>("notice"),
      field<&C::warning>("warning"),
      field<&C::danger>("danger"),
  };
  static const RecordSchema schema{"ThemeComponentColors", fields};
  return schema;
}

const RecordSchema<ThemeComponents>& record_schema(const ThemeComponents*) {
  using C = ThemeComponents;
  static const Field<C> fields[] = {
      field<&C::dialog>("dialog"),
      field<&C::menu>("menu"),
      field<&C::toast>("toast"),
      field<&C::sidebar>("sidebar"),
      field<&C::response_pane>("responsePane"),
      field<&C::app_header>("appHeader"),
      field<&C::button>("button"),
      field<&C::banner>("banner"),
      field<&C::template_tag>("templateTag"),
      field<&C::url_bar>("urlBar"),
      field<&C::editor>("editor"),
      field<&C::input>("input"),
  };
  static const RecordSchema schema{"ThemeComponents", fields};
  return schema;
}

const RecordSchema<Theme>& record_schema(const Theme*) {
  static const Field<Theme> fields[] = {
      field<&Theme::id>("id"),
      field<&Theme::label>("label"),
      field<&Theme::dark>("dark"),
      field<&Theme::base>("base"),
      field<&Theme::components>("components"),
  };
  static const RecordSchema schema{"Theme", fields};
  return schema;
}

const RecordSchema<GetThemesRequest>& record_schema(const GetThemesRequest*) {
  // With no table to deduce the record type from, it has to be named explicitly; the schema simply
  // has no rows.
  static const RecordSchema<GetThemesRequest> schema{"GetThemesRequest"};
  return schema;
}

const RecordSchema<GetThemesResponse>& record_schema(const GetThemesResponse*) {
  static const Field<GetThemesResponse> fields[] = {field<&GetThemesResponse::themes>("themes")};
  static const RecordSchema schema{"GetThemesResponse", fields};
  return schema;
}

// Gives a Json value, not text, so the colours can be placed inside a larger document before
// anything is written out. The keys come from the ThemeComponentColors table above.
Json serialize_theme_component_colors_to_value(const ThemeComponentColors& colors) {
  return codec::to_json_value(colors);
}

}  // namespace quib::plugins
