#include "quib/plugins/plugin_handle.hpp"

#include <array>
#include <random>

#include "runtime_link.hpp"

namespace quib::plugins {

std::string short_id() {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id(5, ' ');
  for (char& c : id) c = kAlphabet[pick(generator)];
  return id;
}

std::string plugin_name_of_dir(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  const auto separator = dir.find_last_of("/\\");
  if (separator != std::string_view::npos) dir.remove_prefix(separator + 1);
  return std::string(dir);
}

std::expected<PluginHandle, Error> PluginHandle::create(std::string dir, bool enabled,
                                                        std::shared_ptr<EventSenderCell> sender) {
  PluginHandle handle;
  handle.ref_id_ = short_id();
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
  return InternalEvent{short_id(), ref_id_, plugin_name_of_dir(dir_), std::move(reply_id), context,
                       payload};
}

boost::asio::awaitable<std::expected<void, Error>> PluginHandle::send(InternalEvent event) const {
  auto cell = sender_;
  auto guard = co_await cell->lock.lock();
  bool sent = false;
  if (cell->sender) {
    auto sending = cell->sender.send(event);
    sent = co_await std::move(sending);
  }
  guard.release();
  if (!sent) co_return std::unexpected(Error::grpc_send(std::make_shared<const InternalEvent>(event)));
  co_return std::expected<void, Error>{};
}

}  // namespace quib::plugins
