// The command table: command names bound to their handlers. A handler is stateless: it packs
// the calling window and the parameters into the command's coroutine and returns it without
// running anything; the body runs when the caller awaits it. Built once at set-up and only read
// afterwards, so calls share it without a lock.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/codec/json.hpp"

namespace quib::rpc {

// A command's outcome: its result as JSON text, or the error text the front end receives.
using Outcome = std::expected<std::string, std::string>;

// "unknown command: <name>"
std::string unknown_command(std::string_view name);

template <class Window>
class RpcRouter {
 public:
  using Future = boost::asio::awaitable<Outcome>;
  using Handler = Future (*)(Window window, codec::Json payload);

  // Adds `name`, or replaces its handler in place (keeping its position).
  void register_command(std::string_view name, Handler handler) {
    auto [it, added] = handlers_.try_emplace(std::string(name), handler);
    if (added) {
      names_.push_back(it->first);
    } else {
      it->second = handler;
    }
  }

  // Exact match: same bytes, no trimming or case folding. Null when absent.
  Handler find(std::string_view name) const {
    auto found = handlers_.find(name);
    return found == handlers_.end() ? nullptr : found->second;
  }

  std::size_t size() const { return handlers_.size(); }
  // In registration order.
  const std::vector<std::string>& names() const { return names_; }

  // Looks `name` up and awaits its body; an absent name gives unknown_command.
  Future dispatch(std::string name, Window window, codec::Json payload) const {
    Handler handler = find(name);
    if (!handler) co_return std::unexpected(unknown_command(name));
    co_return co_await handler(std::move(window), std::move(payload));
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, Handler, Hash, std::equal_to<>> handlers_;
  std::vector<std::string> names_;
};

}  // namespace quib::rpc
