// One loaded plugin: its directory, what its package.json says, a short reference id by which
// the core and the runtime name this instance, its enabled flag, and the sender through which
// its events reach the runtime's connection. Handles are values; copies share only the sender
// (and its lock, which queues one plugin's events one at a time).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quib/plugins/error.hpp"
#include "quib/plugins/events.hpp"
#include "quib/plugins/metadata.hpp"

namespace quib::plugins {

// The sending end toward one runtime connection, behind the handle's own lock, and a frame of
// text on its way there. Made by the plugin manager.
struct EventSenderCell;
struct RuntimeFrame;

// The last component of a plugin directory ("/" and "\" both separate): the `pluginName` of
// the events a handle builds.
std::string plugin_name_of_dir(std::string_view dir);

class PluginHandle {
 public:
  // An empty handle, for results that need a default value; it names no plugin and cannot send.
  PluginHandle() = default;
  // Reads `dir`/package.json (IoErr, JsonErr) and draws a fresh ref id. Sends nothing. Ref ids
  // and event ids are model ids (models::generate_model_id: uniform, from the kernel's
  // generator), so two events in flight never share one by chance.
  [[nodiscard]] static std::expected<PluginHandle, Error> create(
      std::string dir, bool enabled, std::shared_ptr<EventSenderCell> sender);

  const std::string& ref_id() const { return ref_id_; }
  const std::string& dir() const { return dir_; }
  const PluginMetadata& metadata() const { return metadata_; }
  bool enabled() const { return enabled_; }

  // A new event for this plugin: a fresh id, this handle's ref id, the directory's last
  // component as plugin name, and copies of the context and payload.
  InternalEvent build_event(const PluginContext& context, const InternalEventPayload& payload,
                            std::optional<std::string> reply_id = std::nullopt) const;

  // Queues `event` toward the runtime, waiting for room; GrpcSendErr ("channel
  // closed") once that connection is gone, PluginErr when its text is larger than the
  // connection takes (nothing is sent then). Nothing is awaited from the runtime.
  boost::asio::awaitable<std::expected<void, Error>> send(InternalEvent event) const;
  // Queues a frame whose size was checked; false once that connection is gone.
  boost::asio::awaitable<bool> queue(RuntimeFrame frame) const;
  // The cell the handle's copies share: the manager gives it a runtime started again.
  const std::shared_ptr<EventSenderCell>& sender_cell() const { return sender_; }

 private:
  std::string ref_id_;
  std::string dir_;
  PluginMetadata metadata_;
  std::shared_ptr<EventSenderCell> sender_;
  bool enabled_ = false;
};

}  // namespace quib::plugins
