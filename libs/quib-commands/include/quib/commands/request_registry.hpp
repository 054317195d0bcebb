// Every command's request record by command name, and the decoding that each command runs
// first: its parameters into its record, or the error text it then returns unchanged.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quib/codec/codec.hpp"

namespace quib::commands {

template <class R>
[[nodiscard]] std::expected<R, std::string> decode_request(codec::Json params) {
  auto record = codec::from_json_value<R>(std::move(params));
  if (!record) return std::unexpected(record.error().message());
  return std::move(*record);
}

struct RequestRecord {
  std::string_view command;                     // "cmd_git_status"
  const codec::Schema& (*schema)();             // the record's name and fields
  codec::Status (*decode)(codec::Json params);  // decodes, then drops the record
};

// All of them, grouped by subsystem.
std::span<const RequestRecord> request_records();
const RequestRecord* find_request_record(std::string_view command);

}  // namespace quib::commands
