// What a plugin asks of the host's data and services: rendering, its key values, requests,
// folders and stored responses, record changes, cookies and sending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quib/models/any_model.hpp"
#include "quib/plugins/events_common.hpp"

namespace quib::plugins {

struct TemplateRenderRequest {
  codec::Json data;
  // Preview is the default in all three render requests, so a caller that renders for sending must
  // set `Send` itself; forgetting to is not an error.
  RenderPurpose purpose = RenderPurpose::Preview;
  bool operator==(const TemplateRenderRequest&) const = default;
};
// The same JSON type goes in and comes out, and nothing in the answer repeats the purpose. A
// caller that renders for both purposes has to keep track of which result is which.
struct TemplateRenderResponse {
  codec::Json data;
  bool operator==(const TemplateRenderResponse&) const = default;
};
struct RenderHttpRequestRequest {
  models::HttpRequest http_request;
  RenderPurpose purpose = RenderPurpose::Preview;
  bool operator==(const RenderHttpRequestRequest&) const = default;
};
// Rendered and unrendered requests share one type, so only the message around the record tells
// them apart.
struct RenderHttpRequestResponse {
  models::HttpRequest http_request;
  bool operator==(const RenderHttpRequestResponse&) const = default;
};
struct RenderGrpcRequestRequest {
  models::GrpcRequest grpc_request;
  RenderPurpose purpose = RenderPurpose::Preview;
  bool operator==(const RenderGrpcRequestRequest&) const = default;
};
struct RenderGrpcRequestResponse {
  models::GrpcRequest grpc_request;
  bool operator==(const RenderGrpcRequestResponse&) const = default;
};

struct GetKeyValueRequest {
  std::string key;
  bool operator==(const GetKeyValueRequest&) const = default;
};
struct GetKeyValueResponse {
  // Unset is distinct from the empty string, so a key stored with "" can be told from a key with
  // no value.
  std::optional<std::string> value;
  bool operator==(const GetKeyValueResponse&) const = default;
};
struct SetKeyValueRequest {
  std::string key;
  std::string value;
  bool operator==(const SetKeyValueRequest&) const = default;
};
// Has no members, so any two compare equal. It is still a separate type because schemas are
// selected by type.
struct SetKeyValueResponse {
  bool operator==(const SetKeyValueResponse&) const = default;
};
struct DeleteKeyValueRequest {
  std::string key;
  bool operator==(const DeleteKeyValueRequest&) const = default;
};
struct DeleteKeyValueResponse {
  // Starts out false, so a default-built answer does not claim that something was removed.
  bool deleted = false;
  bool operator==(const DeleteKeyValueResponse&) const = default;
};

struct GetHttpRequestByIdRequest {
  std::string id;
  bool operator==(const GetHttpRequestByIdRequest&) const = default;
};
struct GetHttpRequestByIdResponse {
  // The optional leaves room to answer that no request has this id, without an error.
  std::optional<models::HttpRequest> http_request;
  bool operator==(const GetHttpRequestByIdResponse&) const = default;
};
struct FindHttpResponsesRequest {
  std::string request_id;
  // Unset means the caller named no limit, which is not the same value as a limit of 0.
  std::optional<std::int32_t> limit;
  bool operator==(const FindHttpResponsesRequest&) const = default;
};
struct FindHttpResponsesResponse {
  std::vector<models::HttpResponse> http_responses;
  bool operator==(const FindHttpResponsesResponse&) const = default;
};
struct GetHttpResponseBodyInfoRequest {
  std::string response_id;
  bool operator==(const GetHttpResponseBodyInfoRequest&) const = default;
};
// Describes a stored body without carrying its bytes, so a reader can learn the size before asking
// for chunks.
struct GetHttpResponseBodyInfoResponse {
  std::uint64_t content_length = 0;
  // False until set, so an answer that was not filled in does not pass for a complete body.
  bool complete = false;
  std::optional<std::string> content_type;
  bool operator==(const GetHttpResponseBodyInfoResponse&) const = default;
};
// Offset and length count raw body bytes, not base64 characters. A 10-byte body read in steps of 4
// takes offsets 0, 4 and 8, with 2 bytes left for the last chunk.
struct ReadHttpResponseBodyChunkRequest {
  std::string response_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ReadHttpResponseBodyChunkRequest&) const = default;
};
// `data`: the chunk's bytes in base64; `length`: their count before encoding.
struct ReadHttpResponseBodyChunkResponse {
  // JSON strings hold Unicode text and a body may hold any bytes, hence the encoding.
  std::string data;
  // Advance the next offset by this, not by `data.size()`: base64 turns 3 bytes into 4 characters,
  // so a chunk of 6 bytes has 8 characters in `data`, and adding 8 would skip 2 bytes of the body.
  std::uint64_t length = 0;
  bool operator==(const ReadHttpResponseBodyChunkResponse&) const = default;

  // Takes the raw bytes, not yet encoded, and is the way to get `data` and `length` from one
  // source so that they agree. Pass a view with an explicit size: one made from a bare `const
  // char*` ends at the first zero byte. The result owns its text, so the bytes need not outlive
  // the call.
  static ReadHttpResponseBodyChunkResponse from_bytes(std::string_view bytes);
};
struct ListHttpRequestsRequest {
  // Unset names no folder at all, which differs from an empty id.
  std::optional<std::string> folder_id;
  bool operator==(const ListHttpRequestsRequest&) const = default;
};
struct ListHttpRequestsResponse {
  std::vector<models::HttpRequest> http_requests;
  bool operator==(const ListHttpRequestsResponse&) const = default;
};
struct ListFoldersRequest {
  bool operator==(const ListFoldersRequest&) const = default;
};
struct ListFoldersResponse {
  std::vector<models::Folder> folders;
  bool operator==(const ListFoldersResponse&) const = default;
};

// `model` is required in all four.
struct UpsertModelRequest {
  models::AnyModel model;
  bool operator==(const UpsertModelRequest&) const = default;
};
// Answers with a full record, not just an id, so the caller can go on with what came back instead
// of the copy it sent.
struct UpsertModelResponse {
  models::AnyModel model;
  bool operator==(const UpsertModelResponse&) const = default;
};
// The odd one of the four: `model` is a string here, not a record, and needs `id` beside it to
// point at one record. The answer carries a record again.
struct DeleteModelRequest {
  std::string model;
  std::string id;
  bool operator==(const DeleteModelRequest&) const = default;
};
struct DeleteModelResponse {
  models::AnyModel model;
  bool operator==(const DeleteModelResponse&) const = default;
};

struct ListCookieNamesRequest {
  bool operator==(const ListCookieNamesRequest&) const = default;
};
// Names only; a value takes a further `GetCookieValueRequest` for each name of interest.
struct ListCookieNamesResponse {
  std::vector<std::string> names;
  bool operator==(const ListCookieNamesResponse&) const = default;
};
struct GetCookieValueRequest {
  std::string name;
  // The same cookie name may exist for several domains, so a name alone can be ambiguous; set this
  // to narrow the lookup.
  std::optional<std::string> domain;
  bool operator==(const GetCookieValueRequest&) const = default;
};
struct GetCookieValueResponse {
  std::optional<std::string> value;
  bool operator==(const GetCookieValueResponse&) const = default;
};

struct SendHttpRequestRequest {
  models::HttpRequest http_request;
  std::optional<std::string> environment_id;
  bool operator==(const SendHttpRequestRequest&) const = default;
};
struct SendHttpRequestResponse {
  models::HttpResponse http_response;
  // Separate from the response record and optional, so an absent body can be told from an empty
  // one.
  std::optional<std::string> body;
  bool operator==(const SendHttpRequestResponse&) const = default;
};

// Expands to one overload declaration, closing semicolon included, which is why the uses below
// have none. It is undefined after the list so that the name does not leak into files including
// this header.
#define QUIB_PLUGINS_SCHEMA(Record) const codec::RecordSchema<Record>& record_schema(const Record*);
// Each record above has a line here. The order does not matter, as these are independent
// overloads, but a new record without a line has no schema to be found by its type.
QUIB_PLUGINS_SCHEMA(TemplateRenderRequest)
QUIB_PLUGINS_SCHEMA(TemplateRenderResponse)
QUIB_PLUGINS_SCHEMA(RenderHttpRequestRequest)
QUIB_PLUGINS_SCHEMA(RenderHttpRequestResponse)
QUIB_PLUGINS_SCHEMA(RenderGrpcRequestRequest)
QUIB_PLUGINS_SCHEMA(RenderGrpcRequestResponse)
QUIB_PLUGINS_SCHEMA(GetKeyValueRequest)
QUIB_PLUGINS_SCHEMA(GetKeyValueResponse)
QUIB_PLUGINS_SCHEMA(SetKeyValueRequest)
QUIB_PLUGINS_SCHEMA(SetKeyValueResponse)
QUIB_PLUGINS_SCHEMA(DeleteKeyValueRequest)
QUIB_PLUGINS_SCHEMA(DeleteKeyValueResponse)
QUIB_PLUGINS_SCHEMA(GetHttpRequestByIdRequest)
QUIB_PLUGINS_SCHEMA(GetHttpRequestByIdResponse)
QUIB_PLUGINS_SCHEMA(FindHttpResponsesRequest)
QUIB_PLUGINS_SCHEMA(FindHttpResponsesResponse)
QUIB_PLUGINS_SCHEMA(GetHttpResponseBodyInfoRequest)
QUIB_PLUGINS_SCHEMA(GetHttpResponseBodyInfoResponse)
QUIB_PLUGINS_SCHEMA(ReadHttpResponseBodyChunkRequest)
QUIB_PLUGINS_SCHEMA(ReadHttpResponseBodyChunkResponse)
QUIB_PLUGINS_SCHEMA(ListHttpRequestsRequest)
QUIB_PLUGINS_SCHEMA(ListHttpRequestsResponse)
QUIB_PLUGINS_SCHEMA(ListFoldersRequest)
QUIB_PLUGINS_SCHEMA(ListFoldersResponse)
QUIB_PLUGINS_SCHEMA(UpsertModelRequest)
QUIB_PLUGINS_SCHEMA(UpsertModelResponse)
QUIB_PLUGINS_SCHEMA(DeleteModelRequest)
QUIB_PLUGINS_SCHEMA(DeleteModelResponse)
QUIB_PLUGINS_SCHEMA(ListCookieNamesRequest)
QUIB_PLUGINS_SCHEMA(ListCookieNamesResponse)
QUIB_PLUGINS_SCHEMA(GetCookieValueRequest)
QUIB_PLUGINS_SCHEMA(GetCookieValueResponse)
QUIB_PLUGINS_SCHEMA(SendHttpRequestRequest)
QUIB_PLUGINS_SCHEMA(SendHttpRequestResponse)
#undef QUIB_PLUGINS_SCHEMA

}  // namespace quib::plugins
