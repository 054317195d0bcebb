// Column storage helpers: class names for type errors, the nesting check of JSON columns and the
// database date-time form.
#include "quib/codec/column.hpp"

namespace quib::codec {

std::string_view column_class_name(const ColumnValue& value) {
  switch (value.index()) {
    case 0: return "Null";
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    default: return "Blob";
  }
}

Error column_type_error(const ColumnValue& value) {
  return Error::custom("invalid column type " + std::string(column_class_name(value)));
}

ColumnResult json_column_value(std::string text) {
  if (!TextReader::within_nesting_budget(text)) {
    std::string message = "JSON nested deeper than ";
    append_u64(message, TextReader::kNestingBudget - 1);
    message += " levels cannot be stored: it would not read back";
    return std::unexpected(Error::custom(std::move(message)));
  }
  return text;
}

std::string date_time_column(const DateTime& value) {
  std::string out;
  append_date_time(out, value);
  // The database keeps a blank where JSON has the T.
  if (const auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
  return out;
}

std::expected<DateTime, std::string> date_time_from_column(std::string_view text) {
  if (auto plain = parse_plain_date_time(text, true)) return *plain;
  // A blank between a digit of the day and a digit of the hour stands for the T.
  std::string copy(text);
  for (std::size_t i = 1; i + 1 < copy.size(); ++i) {
    const bool digits_around = copy[i - 1] >= '0' && copy[i - 1] <= '9' && copy[i + 1] >= '0' &&
                               copy[i + 1] <= '9';
    if (copy[i] == ' ' && digits_around) {
      copy[i] = 'T';
      break;
    }
    if (copy[i] == 'T') break;
  }
  return parse_date_time(copy);
}

}  // namespace quib::codec
