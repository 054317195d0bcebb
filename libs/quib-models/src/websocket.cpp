// Field tables of the WebSocket records and their enum, count and message columns.
#include "quib/models/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

codec::Names enum_names(WebsocketConnectionState) {
  static constexpr std::string_view names[] = {"initialized", "connected", "closing", "closed"};
  return names;
}

codec::Names enum_names(WebsocketEventType) {
  static constexpr std::string_view names[] = {"binary", "close", "error", "frame",
                                               "open",   "ping",  "pong",  "text"};
  return names;
}

namespace {

// One byte of a message. Buffered content names the element "u64" in its errors; the text and
// value readers say "u8".
struct U64Name {
  static constexpr std::string_view value = "u64";
};
struct MessageByteCodec : codec::Codec<std::uint8_t> {
  [[nodiscard]] static codec::Status read_content(codec::Content&& c, std::uint8_t& out) {
    return codec::IntegerCodec<std::uint8_t, U64Name>::read_content(std::move(c), out);
  }
};
// A message is written as the list writer writes it, but each byte's digits come from a table
// into room made once: a recorded stream writes every message twice (its journal row and the
// windows' event), a list of a number a byte.
struct MessageCodec : codec::ListCodec<std::uint8_t, MessageByteCodec> {
  static void write_text(std::string& out, const std::vector<std::uint8_t>& bytes) {
    // Each byte's digits, then their count.
    static constexpr auto kDigits = [] {
      std::array<std::array<char, 4>, 256> table{};
      for (int b = 0; b < 256; ++b) {
        auto& digits = table[static_cast<std::size_t>(b)];
        std::size_t n = 0;
        if (b >= 100) digits[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) digits[n++] = static_cast<char>('0' + b / 10 % 10);
        digits[n++] = static_cast<char>('0' + b % 10);
        digits[3] = static_cast<char>(n);
      }
      return table;
    }();
    std::size_t size = bytes.empty() ? 2 : bytes.size() + 1;  // brackets and commas
    for (const std::uint8_t byte : bytes) size += static_cast<std::size_t>(kDigits[byte][3]);
    const std::size_t start = out.size();
    // Three bytes of slack, as every byte's digits are copied as three. After a large message,
    // room for what the record's text (a journal row's, an event's) holds after it: a string
    // grown past a text of hundreds of megabytes takes twice its size and copies it.
    const std::size_t slack = size >= (std::size_t{1} << 20) ? 4096 : 3;
    out.resize_and_overwrite(start + size + slack, [&](char* text, std::size_t) {
      char* at = text + start;
      *at++ = '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) *at++ = ',';
        const auto& digits = kDigits[bytes[i]];
        std::memcpy(at, digits.data(), 3);
        at += digits[3];
      }
      *at++ = ']';
      return start + size;
    });
  }
};

// The bytes go into a BLOB column as they are, never as JSON; anything else stored there fails
// the row.
using MessageColumn = codec::BlobColumn;

using ClampedCountColumn = codec::ClampedIntegerColumn<std::int32_t>;

}  // namespace

const RecordSchema<WebsocketRequest>& record_schema(const WebsocketRequest*) {
  static const Field<WebsocketRequest> fields[] = {
      field<&WebsocketRequest::model>("model"),
      field<&WebsocketRequest::id>("id"),
      field<&WebsocketRequest::created_at>("createdAt"),
      field<&WebsocketRequest::updated_at>("updatedAt"),
      field<&WebsocketRequest::workspace_id>("workspaceId"),
      field<&WebsocketRequest::folder_id>("folderId"),
      field<&WebsocketRequest::authentication, AuthenticationMapCodec>("authentication"),
      field<&WebsocketRequest::authentication_type>("authenticationType"),
      field<&WebsocketRequest::description>("description"),
      field<&WebsocketRequest::headers>("headers"),
      field<&WebsocketRequest::message>("message"),
      field<&WebsocketRequest::name>("name"),
      field<&WebsocketRequest::sort_priority>("sortPriority"),
      field<&WebsocketRequest::url>("url"),
      field<&WebsocketRequest::url_parameters>("urlParameters"),
      field<&WebsocketRequest::setting_send_cookies>("settingSendCookies"),
      field<&WebsocketRequest::setting_store_cookies>("settingStoreCookies"),
      field<&WebsocketRequest::setting_validate_certificates>("settingValidateCertificates"),
      field<&WebsocketRequest::setting_request_message_size>("settingRequestMessageSize"),
  };
  static const RecordSchema schema{"WebsocketRequest", fields};
  return schema;
}

const RecordSchema<WebsocketConnection>& record_schema(const WebsocketConnection*) {
  static const Field<WebsocketConnection> fields[] = {
      field<&WebsocketConnection::model>("model"),
      field<&WebsocketConnection::id>("id"),
      field<&WebsocketConnection::created_at>("createdAt"),
      field<&WebsocketConnection::updated_at>("updatedAt"),
      field<&WebsocketConnection::workspace_id>("workspaceId"),
      field<&WebsocketConnection::request_id>("requestId"),
      field<&WebsocketConnection::elapsed, codec::Codec<std::int32_t>, ClampedCountColumn>(
          "elapsed"),
      field<&WebsocketConnection::error>("error"),
      field<&WebsocketConnection::headers>("headers"),
      field<&WebsocketConnection::state>("state"),
      field<&WebsocketConnection::status, codec::Codec<std::int32_t>, ClampedCountColumn>(
          "status"),
      field<&WebsocketConnection::url>("url"),
  };
  static const RecordSchema schema{"WebsocketConnection", fields};
  return schema;
}

const RecordSchema<WebsocketEvent>& record_schema(const WebsocketEvent*) {
  static const Field<WebsocketEvent> fields[] = {
      field<&WebsocketEvent::model>("model"),
      field<&WebsocketEvent::id>("id"),
      field<&WebsocketEvent::created_at>("createdAt"),
      field<&WebsocketEvent::updated_at>("updatedAt"),
      field<&WebsocketEvent::workspace_id>("workspaceId"),
      field<&WebsocketEvent::request_id>("requestId"),
      field<&WebsocketEvent::connection_id>("connectionId"),
      field<&WebsocketEvent::is_server>("isServer"),
      field<&WebsocketEvent::message, MessageCodec, MessageColumn>("message"),
      // Stored quoted, as JSON text: damaged text falls back to `text`.
      field<&WebsocketEvent::message_type, codec::Codec<WebsocketEventType>,
            codec::JsonColumn<WebsocketEventType>>("messageType"),
  };
  static const RecordSchema schema{"WebsocketEvent", fields};
  return schema;
}

}  // namespace quib::models
