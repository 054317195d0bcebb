// Authentication through plugins: a request's scheme (`authenticationType`) is applied by the
// plugin that offers it, which answers with headers to set and query parameters to append.
// `authenticate` is the step itself over plain values, for every client (HTTP, gRPC metadata,
// WebSocket handshakes); the HTTP send pipeline's hook around it is in auth_hook.hpp.
//
// No scheme or "none" asks no plugin, nor does a `disabled` value that is the boolean true (an
// info line "Not applying disabled auth {}" on quib_plugins::manager). The values reach only the
// plugin whose summary offers the scheme. The manager is awaited only when a plugin is asked,
// so a send without authentication never waits for the plugin runtime to boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/models/common.hpp"
#include "quib/plugins/context.hpp"
#include "quib/plugins/error.hpp"

namespace quib::plugins {
class PluginManager;
}

namespace quib::plugin_events {

// A body handed to the plugin: in memory, valid UTF-8, and at most this long; else none.
inline constexpr std::size_t kMaxAuthBody = 10 * 1024 * 1024;

using NameValue = std::pair<std::string, std::string>;

// What a request about to go out carries, as the caller has it.
struct AuthInput {
  plugins::PluginContext context;  // goes with every plugin event of the step
  std::string auth_context_id;     // the record whose authentication is in effect; sent as its MD5
  std::optional<std::string> scheme;
  models::AuthenticationMap values;  // rendered
  std::string method;
  std::string url;
  std::vector<NameValue> headers;
  std::optional<std::string> body;  // text for the plugin; see auth_body
};

// What the plugin asks to add. Headers are set in order by the caller's rules (the HTTP
// request's insert_header: a Cookie joins the existing one, another existing name is replaced in
// its first header, else appended); query parameters, when present (even empty), are appended
// to the URL in order.
struct AuthAdditions {
  std::vector<NameValue> headers;
  std::optional<std::vector<NameValue>> query_parameters;
  bool operator==(const AuthAdditions&) const = default;
};

// Gives the booted plugin manager, or why there is none.
using PluginManagerSource =
    std::function<boost::asio::awaitable<std::expected<plugins::PluginManager, plugins::Error>>()>;

// Why the step failed, kept apart from its wording: the HTTP send words it with message(), the
// gRPC metadata as the application's JSON or plugin error.
struct AuthError {
  enum class Kind : std::uint8_t {
    Values,  // a value is not a JSON primitive; `text` is the reader's message
    Plugin,  // the manager or the plugin failed; `text` is the plugin error's ("Auth plugin not found: x")
  };
  Kind kind = Kind::Plugin;
  std::string text;
  std::string debug;  // the plugin error's debug form, or the reader's message

  // "Failed to parse auth values: {}" or "Failed to apply authentication plugin: {}".
  std::string message() const;
  bool operator==(const AuthError&) const = default;
};

// The step: the additions, or why it failed.
[[nodiscard]] boost::asio::awaitable<std::expected<AuthAdditions, AuthError>> authenticate(
    PluginManagerSource manager, AuthInput input);

// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);

}  // namespace quib::plugin_events
