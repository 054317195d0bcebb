/*
 * Builds the handle through which one plugin is reached and turns events for it into frames on the
 * runtime's connection. send serializes the payload, joins it to an envelope head made by
 * runtime_frame, refuses an oversized frame and passes the rest to queue. The sender cell is
 * shared, so queue takes its lock before it looks at the sender.
 */
#include "quib/plugins/plugin_handle.hpp"

#include <fmt/format.h>

#include "quib/models/ids.hpp"
#include "runtime_link.hpp"

namespace quib::plugins {

// Both kinds of separator count: "/a/b/" and "C:\a\b" give "b". A path of separators alone gives
// an empty name.
std::string plugin_name_of_dir(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  const auto separator = dir.find_last_of("/\\");
  if (separator != std::string_view::npos) dir.remove_prefix(separator + 1);
  return std::string(dir);
}

std::expected<PluginHandle, Error> PluginHandle::create(std::string dir, bool enabled,
                                                        std::shared_ptr<EventSenderCell> sender) {
  PluginHandle handle;
  handle.ref_id_ = models::generate_model_id();
  auto metadata = read_package_json(dir);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  handle.metadata_ = std::move(*metadata);
  handle.dir_ = std::move(dir);
  handle.sender_ = std::move(sender);
  handle.enabled_ = enabled;
  return handle;
}

InternalEvent PluginHandle::build_event(const PluginContext& context,
                                        const InternalEventPayload& payload,
                                        std::optional<std::string> reply_id) const {
  return InternalEvent{models::generate_model_id(), ref_id_, plugin_name_of_dir(dir_), std::move(reply_id), context,
                       payload};
}

RuntimeFrame runtime_frame(const InternalEvent& envelope, std::shared_ptr<const std::string> payload_json) {
  static const std::string placeholder = serialize_internal_event_payload_to_json(make_payload(payload::EmptyResponse{}));
  InternalEvent head{envelope.id, envelope.plugin_ref_id, envelope.plugin_name, envelope.reply_id, envelope.context,
                     make_payload(payload::EmptyResponse{})};
  // Serialized with the small placeholder payload, the text ends in that payload and a closing
  // brace. Cutting both, the brace being the 1, leaves everything up to where the real payload's
  // text belongs.
  std::string text = serialize_internal_event_to_json(head);
  // The payload is the envelope's last member: what stands before it is the head.
  text.resize(text.size() - placeholder.size() - 1);
  return {std::move(text), std::move(payload_json)};
}

std::string oversized_message_text(std::size_t size) {
  return fmt::format("A message of {} bytes is over the {} MiB limit of the plugin runtime's connection", size,
                     kMaxRuntimeMessage / (1024 * 1024));
}

boost::asio::awaitable<std::expected<void, Error>> PluginHandle::send(InternalEvent event) const {
  auto payload = std::make_shared<const std::string>(serialize_internal_event_payload_to_json(event.payload));
  RuntimeFrame frame = runtime_frame(event, std::move(payload));
  // The check comes before queue, so an oversized message fails alone and takes no lock.
  if (frame.size() > kMaxRuntimeMessage) co_return std::unexpected(Error::plugin(oversized_message_text(frame.size())));
  auto queueing = queue(std::move(frame));
  if (!co_await std::move(queueing)) {
    co_return std::unexpected(Error::grpc_send(std::make_shared<const InternalEvent>(std::move(event))));
  }
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<bool> PluginHandle::queue(RuntimeFrame frame) const {
  // The local copy keeps the cell alive while this coroutine is suspended. The lock stays held
  // across the send, so another holder cannot swap the sender midway.
  auto cell = sender_;
  auto guard = co_await cell->lock.lock();
  bool sent = false;
  if (cell->sender) {
    auto sending = cell->sender.send(std::move(frame));
    sent = co_await std::move(sending);
  }
  guard.release();
  co_return sent;
}

}  // namespace quib::plugins
