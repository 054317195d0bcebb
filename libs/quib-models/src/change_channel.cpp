/*
 * Weighs a change in bytes as the payload's fixed size plus the message bytes of a gRPC or
 * WebSocket event; heap data of other records is not counted.
 */
#include "quib/models/change_channel.hpp"

#include <type_traits>
#include <variant>

namespace quib::models {

std::size_t change_weight(const ModelPayload& payload) {
  const std::size_t message = std::visit(
      [](const auto& record) -> std::size_t {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, GrpcEvent>) return record.content.size();
        if constexpr (std::is_same_v<T, WebsocketEvent>) return record.message.size();
        return 0;
      },
      payload.model);
  return sizeof(ModelPayload) + message;
}

}  // namespace quib::models
