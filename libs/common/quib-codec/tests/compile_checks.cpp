// Code the compiler must refuse, one case per QUIB_COMPILE_CHECK value, beside the correct code
// (no value) that it must accept. ctest builds the correct code alone, and every refused case in
// one compile (compile_check_refusals.cpp includes this file once a case, each in a namespace named
// QUIB_COMPILE_CHECK_CASE that the messages its test looks for name; see CMakeLists.txt). A table
// that took another record's member would have the engine cast the record to the wrong type; a
// reader's result dropped unread would lose its error.
#include <cstdint>
#include <string>

#include "quib/codec/codec.hpp"

#ifndef QUIB_COMPILE_CHECK_CASE
#define QUIB_COMPILE_CHECK_CASE correct
#endif

namespace quib::codec::table_checks::QUIB_COMPILE_CHECK_CASE {

struct Request {
  std::string name;
  std::int32_t count = 0;
};
struct Other {
  std::string name;
};

const RecordSchema<Other>& record_schema(const Other*) {
  static const Field<Other> fields[] = {field<&Other::name>("name")};
  static const RecordSchema<Other> schema{"Other", fields};
  return schema;
}

#define QUIB_FIELD field<&Request::count>("count"),
#define QUIB_FIELDS_8 QUIB_FIELD QUIB_FIELD QUIB_FIELD QUIB_FIELD QUIB_FIELD QUIB_FIELD QUIB_FIELD QUIB_FIELD

const RecordSchema<Request>& record_schema(const Request*) {
  static const Field<Request> fields[] = {
      field<&Request::name>("name"),
#if QUIB_COMPILE_CHECK == 1
      field<&Other::name>("other"),  // refused: a member of Other
#elif QUIB_COMPILE_CHECK == 2
      field<&Other::name>("other").required().masked(),  // refused: a member of Other
#elif QUIB_COMPILE_CHECK == 4
      // With `name` above: 65 fields.
      QUIB_FIELDS_8 QUIB_FIELDS_8 QUIB_FIELDS_8 QUIB_FIELDS_8
      QUIB_FIELDS_8 QUIB_FIELDS_8 QUIB_FIELDS_8 QUIB_FIELDS_8
#else
      field<&Request::count>("count"),
#endif
  };
#if QUIB_COMPILE_CHECK == 3
  return record_schema(static_cast<const Other*>(nullptr));  // refused: Other's table
#else
  static const RecordSchema<Request> schema{"Request", fields};
  return schema;
#endif
}

// The record is usable as such: its codec reads and writes it.
std::string round_trip(std::string_view text) {
  auto request = from_json_text<Request>(text);
  return request ? to_json_text(*request) : request.error().message();
}

#if QUIB_COMPILE_CHECK == 5
// Built with unused results as errors: each line drops a result that can carry an error.
void drop_results(TextReader& reader, std::string& text, const Request& request) {
  Codec<std::string>::read_text(reader, text);
  from_json_text<Request>("{}");
  Error::custom("dropped");
  schema_of<Request>().fields[0].to_column(&request);
}
#endif

}  // namespace quib::codec::table_checks::QUIB_COMPILE_CHECK_CASE
