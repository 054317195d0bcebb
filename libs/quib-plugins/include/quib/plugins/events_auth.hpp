// Authentication schemes offered by plugins: their summaries, configuration forms, the call
// that authenticates one outgoing request, and the schemes' extra actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quib/plugins/events_forms.hpp"

namespace quib::plugins {

// All three texts are plain strings, so a scheme without a separate short label can only leave it
// empty, not absent.
struct GetHttpAuthenticationSummaryResponse {
  std::string name;
  std::string label;
  std::string short_label;
  bool operator==(const GetHttpAuthenticationSummaryResponse&) const = default;
};

// The values travel with the question, so the form in the answer can depend on what has been
// filled in so far.
struct GetHttpAuthenticationConfigRequest {
  std::string context_id;
  ValuesMap values;
  bool operator==(const GetHttpAuthenticationConfigRequest&) const = default;
};

// Same members as `Action` in events_actions.hpp but an unrelated type; the two neither convert
// nor compare.
struct HttpAuthenticationAction {
  std::string label;
  std::optional<Icon> icon;
  bool operator==(const HttpAuthenticationAction&) const = default;
};

struct GetHttpAuthenticationConfigResponse {
  std::vector<FormInput> args;
  std::string plugin_ref_id;
  // An absent list and an empty one are different values and compare unequal. The order matters,
  // since a call names its action by index.
  std::optional<std::vector<HttpAuthenticationAction>> actions;
  bool operator==(const GetHttpAuthenticationConfigResponse&) const = default;
};

struct CallHttpAuthenticationRequest {
  std::string context_id;
  ValuesMap values;
  std::string method;
  std::string url;
  // A vector, not a map, so repeated header names and their order are kept.
  std::vector<HttpHeader> headers;
  // Unset means no body, which differs from a body of zero length.
  std::optional<std::string> body;
  bool operator==(const CallHttpAuthenticationRequest&) const = default;
};

// Holds only what is to be set. It has no method, URL or body, so a scheme cannot change those
// through this answer.
struct CallHttpAuthenticationResponse {
  std::optional<std::vector<HttpHeader>> set_headers;
  std::optional<std::vector<HttpHeader>> set_query_parameters;
  bool operator==(const CallHttpAuthenticationResponse&) const = default;
};

// The same pair as in `GetHttpAuthenticationConfigRequest`, kept as a type of its own so that it
// can stand under `args`.
struct CallHttpAuthenticationActionArgs {
  std::string context_id;
  ValuesMap values;
  bool operator==(const CallHttpAuthenticationActionArgs&) const = default;
};

struct CallHttpAuthenticationActionRequest {
  // Defaults to 0, a usable index, so a forgotten assignment does not show.
  std::int32_t index = 0;
  std::string plugin_ref_id;
  CallHttpAuthenticationActionArgs args;
  bool operator==(const CallHttpAuthenticationActionRequest&) const = default;
};

const codec::RecordSchema<GetHttpAuthenticationSummaryResponse>& record_schema(
    const GetHttpAuthenticationSummaryResponse*);
const codec::RecordSchema<GetHttpAuthenticationConfigRequest>& record_schema(
    const GetHttpAuthenticationConfigRequest*);
const codec::RecordSchema<HttpAuthenticationAction>& record_schema(const HttpAuthenticationAction*);
const codec::RecordSchema<GetHttpAuthenticationConfigResponse>& record_schema(
    const GetHttpAuthenticationConfigResponse*);
const codec::RecordSchema<CallHttpAuthenticationRequest>& record_schema(
    const CallHttpAuthenticationRequest*);
const codec::RecordSchema<CallHttpAuthenticationResponse>& record_schema(
    const CallHttpAuthenticationResponse*);
// The nested args have a schema of their own beside that of the request holding them.
const codec::RecordSchema<CallHttpAuthenticationActionArgs>& record_schema(
    const CallHttpAuthenticationActionArgs*);
const codec::RecordSchema<CallHttpAuthenticationActionRequest>& record_schema(
    const CallHttpAuthenticationActionRequest*);

}  // namespace quib::plugins
