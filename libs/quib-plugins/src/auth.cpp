// Field tables of the authentication payloads.
#include "quib/plugins/events_auth.hpp"

#include "quib/codec/codec.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Gives each authentication payload type its schema: a name and a table pairing struct members
// with their protocol keys. An overload is selected by the type of its pointer argument alone; the
// value is not read, so a null pointer will do. Each table and schema is a function-local static,
// built on the first call with thread-safe initialisation, and the returned reference stays usable
// after the call.
const RecordSchema<GetHttpAuthenticationSummaryResponse>& record_schema(
    const GetHttpAuthenticationSummaryResponse*) {
  using S = GetHttpAuthenticationSummaryResponse;
  // The table is static because the schema built from it outlives the call, and it comes first
  // because the schema's initialiser reads it. Keys are written by hand: short_label travels as
  // shortLabel, so renaming a member does not change its key.
  static const Field<S> fields[] = {
      field<&S::name>("name"),
      field<&S::label>("label"),
      field<&S::short_label>("shortLabel"),
  };
  static const RecordSchema schema{"GetHttpAuthenticationSummaryResponse", fields};
  return schema;
}

const RecordSchema<GetHttpAuthenticationConfigRequest>& record_schema(
    const GetHttpAuthenticationConfigRequest*) {
  using C = GetHttpAuthenticationConfigRequest;
  static const Field<C> fields[] = {
      field<&C::context_id>("contextId"),
      field<&C::values>("values"),
  };
  static const RecordSchema schema{"GetHttpAuthenticationConfigRequest", fields};
  return schema;
}

const RecordSchema<HttpAuthenticationAction>& record_schema(const HttpAuthenticationAction*) {
  static const Field<HttpAuthenticationAction> fields[] = {
      field<&HttpAuthenticationAction::label>("label"),
      field<&HttpAuthenticationAction::icon>("icon"),
  };
  static const RecordSchema schema{"HttpAuthenticationAction", fields};
  return schema;
}

const RecordSchema<GetHttpAuthenticationConfigResponse>& record_schema(
    const GetHttpAuthenticationConfigResponse*) {
  using C = GetHttpAuthenticationConfigResponse;
  static const Field<C> fields[] = {
      field<&C::args>("args"),
      field<&C::plugin_ref_id>("pluginRefId"),
      field<&C::actions>("actions"),
  };
  static const RecordSchema schema{"GetHttpAuthenticationConfigResponse", fields};
  return schema;
}

const RecordSchema<CallHttpAuthenticationRequest>& record_schema(
    const CallHttpAuthenticationRequest*) {
  using C = CallHttpAuthenticationRequest;
  // call_http_authentication looks in values for a "disabled" entry before it sends this payload.
  // An entry that does not stop the call is left in place and goes to the plugin with the rest.
  static const Field<C> fields[] = {
      field<&C::context_id>("contextId"),
      field<&C::values>("values"),
      field<&C::method>("method"),
      field<&C::url>("url"),
      field<&C::headers>("headers"),
      field<&C::body>("body"),
  };
  static const RecordSchema schema{"CallHttpAuthenticationRequest", fields};
  return schema;
}

const RecordSchema<CallHttpAuthenticationResponse>& record_schema(
    const CallHttpAuthenticationResponse*) {
  using C = CallHttpAuthenticationResponse;
  // A default-constructed value of this type is also what call_http_authentication returns for
  // disabled authentication, so its defaults have to keep meaning that nothing is added to the
  // request.
  static const Field<C> fields[] = {
      field<&C::set_headers>("setHeaders"),
      field<&C::set_query_parameters>("setQueryParameters"),
  };
  static const RecordSchema schema{"CallHttpAuthenticationResponse", fields};
  return schema;
}

const RecordSchema<CallHttpAuthenticationActionArgs>& record_schema(
    const CallHttpAuthenticationActionArgs*) {
  using A = CallHttpAuthenticationActionArgs;
  static const Field<A> fields[] = {
      field<&A::context_id>("contextId"),
      field<&A::values>("values"),
  };
  static const RecordSchema schema{"CallHttpAuthenticationActionArgs", fields};
  return schema;
}

const RecordSchema<CallHttpAuthenticationActionRequest>& record_schema(
    const CallHttpAuthenticationActionRequest*) {
  using C = CallHttpAuthenticationActionRequest;
  static const Field<C> fields[] = {
      field<&C::index>("index"),
      field<&C::plugin_ref_id>("pluginRefId"),
      field<&C::args>("args"),
  };
  static const RecordSchema schema{"CallHttpAuthenticationActionRequest", fields};
  return schema;
}

}  // namespace quib::plugins
