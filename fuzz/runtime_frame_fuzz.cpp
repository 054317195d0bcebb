// Feeds arbitrary bytes to the reading of plugin runtime frames, the text that arrives from the
// plugin runtime's connection. Whatever becomes an event must write back to text that reads as an
// event again and writes the same text, and its debug and log forms must survive it.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quib/plugins/events.hpp"
#include "quib/plugins/log.hpp"

using namespace quib::plugins;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every unreadable frame is logged; the fuzzer's output is no place for it.
  events_log().set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto event = decode_runtime_frame(text);
  if (!event) return 0;
  const std::string written = serialize_internal_event_to_json(*event);
  auto back = deserialize_internal_event_from_json(written);
  require(back.has_value());
  require(serialize_internal_event_to_json(*back) == written);
  const InternalEvent copy = *event;
  require(copy == *event);
  static_cast<void>(debug_form(*event));
  static_cast<void>(log_form(*event));
  static_cast<void>(internal_event_payload_to_json_value(event->payload));
  require(!type_name(event->payload).empty());
  return 0;
}
