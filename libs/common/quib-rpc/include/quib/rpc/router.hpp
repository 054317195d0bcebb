// The command table: command names bound to their bodies, each with the request record it takes.
// A body is stateless: it packs the calling window and its request record into the command's
// coroutine and returns it without running anything; the body runs when the caller awaits it.
// Built once at set-up and only read afterwards, so calls share it without a lock.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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

// A payload as the JSON text it came in, borrowed from a buffer that `owner` keeps alive: the
// command reads its request record straight from it, without a value tree in between.
struct JsonText {
  std::shared_ptr<const void> owner;
  std::string_view text;
};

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
    Future operator()(Window window, JsonText payload) const {
      return text_thunk_(handler_, std::move(window), std::move(payload));
    }
    // The field table the payload is read with; null when the request is not a record.
    const codec::Schema* request_schema() const { return schema_; }
    // The message the command would refuse `payload` (JSON text) with, as a call answers it; none
    // when its request reads. Nothing runs: for a caller that must not act for a call its
    // command is going to refuse.
    std::optional<std::string> refusal(std::string_view payload) const { return check_(payload); }

   private:
    friend RpcRouter;
    // The body's own pointer type is known only to the thunk that add<Req> picked, which casts
    // it back; a function pointer survives the round trip through another function pointer type.
    using Erased = void (*)();
    using Thunk = Future (*)(Erased handler, Window window, codec::Json payload);
    using TextThunk = Future (*)(Erased handler, Window window, JsonText payload);
    using Check = std::optional<std::string> (*)(std::string_view payload);
    Command(Thunk thunk, TextThunk text_thunk, Check check, Erased handler, const codec::Schema* schema)
        : thunk_(thunk), text_thunk_(text_thunk), check_(check), handler_(handler), schema_(schema) {}

    Thunk thunk_;
    TextThunk text_thunk_;
    Check check_;
    Erased handler_;
    const codec::Schema* schema_;
  };

  // Adds `name` with a body taking a `Req` (any type the codec reads from a JSON value), or
  // replaces its body in place (keeping its position).
  template <class Req>
  void add(std::string_view name, Handler<Req> handler) {
    const codec::Schema* schema = nullptr;
    if constexpr (codec::Record<Req>) schema = &codec::schema_of<Req>();
    Command command(&read_then_call<Req>, &read_text_then_call<Req>, &read_only<Req>,
                    reinterpret_cast<typename Command::Erased>(handler), schema);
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
  // `Payload`: a codec::Json value or its JsonText.
  template <class Payload>
  Future dispatch(std::string name, Window window, Payload payload) const {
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
  // The text reader and the value reader take the same records; where the text reader refuses
  // one (a repeated key, a nesting past its budget, any fault), the value reader has the last
  // word, so that a payload is accepted or refused, and with the same message, whichever way it came.
  // The text is let go once read.
  // A request type the codec reads only from a value is read from the parsed text.
  template <class Req>
  static Future read_text_then_call(typename Command::Erased handler, Window window, JsonText payload) {
    if constexpr (requires(codec::TextReader& reader, Req& out) { codec::Codec<Req>::read_text(reader, out); }) {
      auto request = codec::from_json_text<Req>(payload.text);
      if (request) {
        payload = {};
        return reinterpret_cast<Handler<Req>>(handler)(std::move(window), std::move(*request));
      }
    }
    return read_then_call<Req>(handler, std::move(window), codec::Json::parse(payload.text, nullptr, false));
  }
  // The same readers as the text road's, the request let go.
  template <class Req>
  static std::optional<std::string> read_only(std::string_view payload) {
    if constexpr (requires(codec::TextReader& reader, Req& out) { codec::Codec<Req>::read_text(reader, out); }) {
      if (codec::from_json_text<Req>(payload)) return std::nullopt;
    }
    auto request = codec::from_json_value<Req>(codec::Json::parse(payload, nullptr, false));
    if (request) return std::nullopt;
    return request.error().message();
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
