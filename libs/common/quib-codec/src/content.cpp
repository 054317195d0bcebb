// Buffered content: conversions from and to the JSON value tree, and its message descriptions.
#include "quib/codec/content.hpp"

#include "quib/codec/describe.hpp"
#include "quib/codec/number_text.hpp"

namespace quib::codec {

std::string Content::describe() const {
  switch (kind_) {
    case Kind::Unit: return "unit value";
    case Kind::Bool: return describe_bool(num_.b);
    case Kind::U64: return describe_u64(num_.u);
    case Kind::I64: return describe_i64(num_.i);
    case Kind::F64: {
      std::string out = "floating point `";
      append_f64_plain(out, num_.f);
      out.push_back('`');
      return out;
    }
    case Kind::String: return describe_string(str_);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "unit value";
}

Content Content::from_json(Json&& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return boolean(value.get<bool>());
    case Json::value_t::number_unsigned: return u64(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return i64(value.get<std::int64_t>());
    case Json::value_t::number_float: return f64(value.get<double>());
    case Json::value_t::string: return string(std::move(value.get_ref<std::string&>()));
    case Json::value_t::array: {
      ContentSeq seq;
      auto& array = value.get_ref<Json::array_t&>();
      seq.reserve(array.size());
      for (auto& element : array) seq.push_back(from_json(std::move(element)));
      return Content::seq(std::move(seq));
    }
    case Json::value_t::object: {
      ContentMap entries;
      auto& object = value.get_ref<Json::object_t&>();
      entries.reserve(object.size());
      for (auto& [key, member] : object) entries.emplace_back(key, from_json(std::move(member)));
      return Content::map(std::move(entries));
    }
    default: return Content();
  }
}

Json Content::to_json() && {
  switch (kind_) {
    case Kind::Unit: return nullptr;
    case Kind::Bool: return num_.b;
    case Kind::U64: return num_.u;
    case Kind::I64: return num_.i;
    case Kind::F64: return num_.f;
    case Kind::String: return std::move(str_);
    case Kind::Seq: {
      Json array = Json::array();
      for (auto& element : seq_) array.push_back(std::move(element).to_json());
      return array;
    }
    case Kind::Map: {
      Json object = Json::object();
      for (auto& [key, member] : map_) object[key] = std::move(member).to_json();
      return object;
    }
  }
  return nullptr;
}

}  // namespace quib::codec
