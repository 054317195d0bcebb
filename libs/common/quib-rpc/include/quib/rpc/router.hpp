// The command table: command names bound to their bodies, each with the request record it takes.
// A body is stateless: it packs the calling window and its request record into the command's
// coroutine and returns it without running anything; the body runs when the caller awaits it.
// Built once at set-up and only read afterwards, so calls share it without a lock.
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

// The whole codec, not only its JSON value header: the entries read their request records with
// it, and it adds little to what the JSON header alone costs.
#include "quib/codec/codec.hpp"

namespace quib::rpc {

// A command's outcome: its result as JSON text, or the error text the front end receives.
using Outcome = std::expected<std::string, std::string>;

// "unknown command: <name>"
std::string unknown_command(std::string_view name);

template <class Window>
class RpcRouter {
 public:
  using Future = boost::asio::awaitable<Outcome>;
  // A command's body, handed its request record already read from the payload.
  template <class Req>
  using Handler = Future (*)(Window window, Req request);

  // One entry: reads the payload into its body's request record and calls the body; a payload
  // that does not read answers the codec's message and the body never runs.
  class Command {
   public:
    Future operator()(Window window, codec::Json payload) const {
      return thunk_(handler_, std::move(window), std::move(payload));
    }
    // The field table the payload is read with; null when the request is not a record.
    const codec::Schema* request_schema() const { return schema_; }

   private:
    friend RpcRouter;
    // The body's own pointer type is known only to the thunk that add<Req> picked, which casts
    // it back; a function pointer survives the round trip through another function pointer type.
    using Erased = void (*)();
    using Thunk = Future (*)(Erased handler, Window window, codec::Json payload);
    Command(Thunk thunk, Erased handler, const codec::Schema* schema)
        : thunk_(thunk), handler_(handler), schema_(schema) {}

    Thunk thunk_;
    Erased handler_;
    const codec::Schema* schema_;
  };

  // Adds `name` with a body taking a `Req` (any type the codec reads from a JSON value), or
  // replaces its body in place (keeping its position).
  template <class Req>
  void add(std::string_view name, Handler<Req> handler) {
    const codec::Schema* schema = nullptr;
    if constexpr (codec::Record<Req>) schema = &codec::schema_of<Req>();
    Command command(&read_then_call<Req>, reinterpret_cast<typename Command::Erased>(handler),
                    schema);
    auto [it, added] = commands_.try_emplace(std::string(name), command);
    if (added) {
      names_.push_back(it->first);
    } else {
      it->second = command;
    }
  }

  // Exact match: same bytes, no trimming or case folding. Null when absent.
  const Command* find(std::string_view name) const {
    auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : &found->second;
  }

  std::size_t size() const { return commands_.size(); }
  // In registration order.
  const std::vector<std::string>& names() const { return names_; }

  // Looks `name` up and awaits its body; an absent name gives unknown_command.
  Future dispatch(std::string name, Window window, codec::Json payload) const {
    const Command* command = find(name);
    if (!command) co_return std::unexpected(unknown_command(name));
    co_return co_await (*command)(std::move(window), std::move(payload));
  }

 private:
  // Not a coroutine itself: a payload that reads goes straight to the body's own coroutine.
  template <class Req>
  static Future read_then_call(typename Command::Erased handler, Window window,
                               codec::Json payload) {
    auto request = codec::from_json_value<Req>(std::move(payload));
    if (!request) return refuse(request.error().message());
    return reinterpret_cast<Handler<Req>>(handler)(std::move(window), std::move(*request));
  }
  static Future refuse(std::string message) { co_return std::unexpected(std::move(message)); }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, Command, Hash, std::equal_to<>> commands_;
  std::vector<std::string> names_;
};

}  // namespace quib::rpc
