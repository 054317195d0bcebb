// Field tables of the data-access payloads.
#include "quib/plugins/events_data.hpp"

#include "quib/codec/codec.hpp"
#include "quib/plugins/bytes.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Field tables of one or two members, and of none.
template <class R, auto M>
const RecordSchema<R>& one_field(std::string_view name, std::string_view key) {
  // Each pair of R and M is its own instantiation with its own statics. The name and key therefore
  // count only on the first call for that pair; later calls get the schema already built, whatever
  // they pass. Callers here pass string literals, whose storage lasts as long as the program.
  static const Field<R> fields[] = {field<M>(key)};
  // Both parameters of this function are string views, so swapping them would still compile: the
  // record's name comes first, the member's key second.
  static const RecordSchema<R> schema{name, fields};
  return schema;
}

const RecordSchema<TemplateRenderRequest>& record_schema(const TemplateRenderRequest*) {
  using T = TemplateRenderRequest;
  // The data member names JsonValueCodec explicitly, since it carries free-form JSON; purpose uses
  // the codec that field picks by default.
  static const Field<T> fields[] = {
      field<&T::data, JsonValueCodec>("data"),
      field<&T::purpose>("purpose"),
  };
  static const RecordSchema schema{"TemplateRenderRequest", fields};
  return schema;
}
const RecordSchema<TemplateRenderResponse>& record_schema(const TemplateRenderResponse*) {
  // Written out instead of going through one_field, because that helper has no way to pass a codec
  // and would use the default one for data.
  static const Field<TemplateRenderResponse> fields[] = {
      field<&TemplateRenderResponse::data, JsonValueCodec>("data")};
  static const RecordSchema schema{"TemplateRenderResponse", fields};
  return schema;
}
const RecordSchema<RenderHttpRequestRequest>& record_schema(const RenderHttpRequestRequest*) {
  using T = RenderHttpRequestRequest;
  // The request pairs the model to render with a purpose, whereas the response below returns the
  // model alone under the same key, httpRequest.
  static const Field<T> fields[] = {
      field<&T::http_request>("httpRequest"),
      field<&T::purpose>("purpose"),
  };
  static const RecordSchema schema{"RenderHttpRequestRequest", fields};
  return schema;
}
const RecordSchema<RenderHttpRequestResponse>& record_schema(const RenderHttpRequestResponse*) {
  return one_field<RenderHttpRequestResponse, &RenderHttpRequestResponse::http_request>(
      "RenderHttpRequestResponse", "httpRequest");
}
const RecordSchema<RenderGrpcRequestRequest>& record_schema(const RenderGrpcRequestRequest*) {
  using T = RenderGrpcRequestRequest;
  // Same shape as the HTTP pair above, but the key is grpcRequest, so the two kinds of render
  // payload cannot share a table.
  static const Field<T> fields[] = {
      field<&T::grpc_request>("grpcRequest"),
      field<&T::purpose>("purpose"),
  };
  static const RecordSchema schema{"RenderGrpcRequestRequest", fields};
  return schema;
}
const RecordSchema<RenderGrpcRequestResponse>& record_schema(const RenderGrpcRequestResponse*) {
  return one_field<RenderGrpcRequestResponse, &RenderGrpcRequestResponse::grpc_request>(
      "RenderGrpcRequestResponse", "grpcRequest");
}

const RecordSchema<GetKeyValueRequest>& record_schema(const GetKeyValueRequest*) {
  // The get and delete requests both have a single member called key, yet they are separate types,
  // so each gets its own instantiation of one_field and keeps its own record name.
  return one_field<GetKeyValueRequest, &GetKeyValueRequest::key>("GetKeyValueRequest", "key");
}
const RecordSchema<GetKeyValueResponse>& record_schema(const GetKeyValueResponse*) {
  return one_field<GetKeyValueResponse, &GetKeyValueResponse::value>("GetKeyValueResponse",
                                                                     "value");
}
const RecordSchema<SetKeyValueRequest>& record_schema(const SetKeyValueRequest*) {
  static const Field<SetKeyValueRequest> fields[] = {
      field<&SetKeyValueRequest::key>("key"),
      field<&SetKeyValueRequest::value>("value"),
  };
  static const RecordSchema schema{"SetKeyValueRequest", fields};
  return schema;
}
const RecordSchema<SetKeyValueResponse>& record_schema(const SetKeyValueResponse*) {
  // Setting a value has nothing to report back. The schema still exists, with a name and no
  // fields, so this type can be looked up like the others.
  static const RecordSchema<SetKeyValueResponse> schema{"SetKeyValueResponse"};
  return schema;
}
const RecordSchema<DeleteKeyValueRequest>& record_schema(const DeleteKeyValueRequest*) {
  return one_field<DeleteKeyValueRequest, &DeleteKeyValueRequest::key>("DeleteKeyValueRequest",
                                                                       "key");
}
const RecordSchema<DeleteKeyValueResponse>& record_schema(const DeleteKeyValueResponse*) {
  // The outcome travels as a member of the response, so a caller can read it without treating the
  // reply as an error.
  return one_field<DeleteKeyValueResponse, &DeleteKeyValueResponse::deleted>(
      "DeleteKeyValueResponse", "deleted");
}

const RecordSchema<GetHttpRequestByIdRequest>& record_schema(const GetHttpRequestByIdRequest*) {
  return one_field<GetHttpRequestByIdRequest, &GetHttpRequestByIdRequest::id>(
      "GetHttpRequestByIdRequest", "id");
}
const RecordSchema<GetHttpRequestByIdResponse>& record_schema(const GetHttpRequestByIdResponse*) {
  // The key is the singular httpRequest; the listing responses further down use plural keys such
  // as httpRequests. A key has to match the protocol exactly, and the compiler cannot check the
  // spelling.
  return one_field<GetHttpRequestByIdResponse, &GetHttpRequestByIdResponse::http_request>(
      "GetHttpRequestByIdResponse", "httpRequest");
}
const RecordSchema<FindHttpResponsesRequest>& record_schema(const FindHttpResponsesRequest*) {
  // The member request_id travels as requestId. Since the key is a separate literal, renaming the
  // member is a local change, while editing the literal changes the protocol.
  static const Field<FindHttpResponsesRequest> fields[] = {
      field<&FindHttpResponsesRequest::request_id>("requestId"),
      field<&FindHttpResponsesRequest::limit>("limit"),
  };
  static const RecordSchema schema{"FindHttpResponsesRequest", fields};
  return schema;
}
const RecordSchema<FindHttpResponsesResponse>& record_schema(const FindHttpResponsesResponse*) {
  return one_field<FindHttpResponsesResponse, &FindHttpResponsesResponse::http_responses>(
      "FindHttpResponsesResponse", "httpResponses");
}
const RecordSchema<GetHttpResponseBodyInfoRequest>& record_schema(
    const GetHttpResponseBodyInfoRequest*) {
  // The body info and body chunk requests both identify the response by responseId, so a caller
  // can use one id for both.
  return one_field<GetHttpResponseBodyInfoRequest, &GetHttpResponseBodyInfoRequest::response_id>(
      "GetHttpResponseBodyInfoRequest", "responseId");
}
const RecordSchema<GetHttpResponseBodyInfoResponse>& record_schema(
    const GetHttpResponseBodyInfoResponse*) {
  using T = GetHttpResponseBodyInfoResponse;
  // Describes the body without carrying its bytes; those are fetched through the chunk payloads
  // below.
  static const Field<T> fields[] = {
      field<&T::content_length>("contentLength"),
      field<&T::complete>("complete"),
      field<&T::content_type>("contentType"),
  };
  static const RecordSchema schema{"GetHttpResponseBodyInfoResponse", fields};
  return schema;
}
const RecordSchema<ReadHttpResponseBodyChunkRequest>& record_schema(
    const ReadHttpResponseBodyChunkRequest*) {
  using T = ReadHttpResponseBodyChunkRequest;
  // A chunk is named by its response, offset and length, so a large body can be fetched piece by
  // piece instead of in one message.
  static const Field<T> fields[] = {
      field<&T::response_id>("responseId"),
      field<&T::offset>("offset"),
      field<&T::length>("length"),
  };
  static const RecordSchema schema{"ReadHttpResponseBodyChunkRequest", fields};
  return schema;
}
const RecordSchema<ReadHttpResponseBodyChunkResponse>& record_schema(
    const ReadHttpResponseBodyChunkResponse*) {
  using T = ReadHttpResponseBodyChunkResponse;
  // The data member holds base64 text, so its size is not the size of the chunk; length carries
  // that separately.
  static const Field<T> fields[] = {
      field<&T::data>("data"),
      field<&T::length>("length"),
  };
  static const RecordSchema schema{"ReadHttpResponseBodyChunkResponse", fields};
  return schema;
}
// Build a chunk response from raw bytes through this function, so that data and length agree.
ReadHttpResponseBodyChunkResponse ReadHttpResponseBodyChunkResponse::from_bytes(
    std::string_view bytes) {
  // The length is taken from the raw bytes, not from the encoded text: "abc" gives data "YWJj",
  // four characters, with length 3. Empty input gives empty data and length 0. The initialisers
  // are positional, so their order has to follow the members of the struct.
  return {base64_encode(bytes), bytes.size()};
}
const RecordSchema<ListHttpRequestsRequest>& record_schema(const ListHttpRequestsRequest*) {
  return one_field<ListHttpRequestsRequest, &ListHttpRequestsRequest::folder_id>(
      "ListHttpRequestsRequest", "folderId");
}
const RecordSchema<ListHttpRequestsResponse>& record_schema(const ListHttpRequestsResponse*) {
  return one_field<ListHttpRequestsResponse, &ListHttpRequestsResponse::http_requests>(
      "ListHttpRequestsResponse", "httpRequests");
}
const RecordSchema<ListFoldersRequest>& record_schema(const ListFoldersRequest*) {
  // Listing folders takes no parameters, unlike listing requests above, which has a folderId
  // member.
  static const RecordSchema<ListFoldersRequest> schema{"ListFoldersRequest"};
  return schema;
}
const RecordSchema<ListFoldersResponse>& record_schema(const ListFoldersResponse*) {
  return one_field<ListFoldersResponse, &ListFoldersResponse::folders>("ListFoldersResponse",
                                                                       "folders");
}

const RecordSchema<UpsertModelRequest>& record_schema(const UpsertModelRequest*) {
  // This table is spelled out although it has one member, because the field has to be marked
  // required() and one_field builds its field without that mark. The other model payloads below do
  // the same.
  static const Field<UpsertModelRequest> fields[] = {
      field<&UpsertModelRequest::model>("model").required()};
  static const RecordSchema schema{"UpsertModelRequest", fields};
  return schema;
}
const RecordSchema<UpsertModelResponse>& record_schema(const UpsertModelResponse*) {
  static const Field<UpsertModelResponse> fields[] = {
      field<&UpsertModelResponse::model>("model").required()};
  static const RecordSchema schema{"UpsertModelResponse", fields};
  return schema;
}
const RecordSchema<DeleteModelRequest>& record_schema(const DeleteModelRequest*) {
  // Both members carry the required() mark: the id alone does not say which kind of model is
  // meant, and the model alone does not say which one to delete.
  static const Field<DeleteModelRequest> fields[] = {
      field<&DeleteModelRequest::model>("model").required(),
      field<&DeleteModelRequest::id>("id").required(),
  };
  static const RecordSchema schema{"DeleteModelRequest", fields};
  return schema;
}
const RecordSchema<DeleteModelResponse>& record_schema(const DeleteModelResponse*) {
  // The response has a model member but no id of its own, unlike the request.
  static const Field<DeleteModelResponse> fields[] = {
      field<&DeleteModelResponse::model>("model").required()};
  static const RecordSchema schema{"DeleteModelResponse", fields};
  return schema;
}

const RecordSchema<ListCookieNamesRequest>& record_schema(const ListCookieNamesRequest*) {
  static const RecordSchema<ListCookieNamesRequest> schema{"ListCookieNamesRequest"};
  return schema;
}
const RecordSchema<ListCookieNamesResponse>& record_schema(const ListCookieNamesResponse*) {
  // Only names are listed; a cookie's value takes a separate GetCookieValueRequest.
  return one_field<ListCookieNamesResponse, &ListCookieNamesResponse::names>(
      "ListCookieNamesResponse", "names");
}
const RecordSchema<GetCookieValueRequest>& record_schema(const GetCookieValueRequest*) {
  // A domain accompanies the name because cookies in different domains may have the same name.
  static const Field<GetCookieValueRequest> fields[] = {
      field<&GetCookieValueRequest::name>("name"),
      field<&GetCookieValueRequest::domain>("domain"),
  };
  static const RecordSchema schema{"GetCookieValueRequest", fields};
  return schema;
}
const RecordSchema<GetCookieValueResponse>& record_schema(const GetCookieValueResponse*) {
  return one_field<GetCookieValueResponse, &GetCookieValueResponse::value>(
      "GetCookieValueResponse", "value");
}

const RecordSchema<SendHttpRequestRequest>& record_schema(const SendHttpRequestRequest*) {
  // The environment is given by id, whereas the request to send travels as a whole under
  // httpRequest.
  static const Field<SendHttpRequestRequest> fields[] = {
      field<&SendHttpRequestRequest::http_request>("httpRequest"),
      field<&SendHttpRequestRequest::environment_id>("environmentId"),
  };
  static const RecordSchema schema{"SendHttpRequestRequest", fields};
  return schema;
}
const RecordSchema<SendHttpRequestResponse>& record_schema(const SendHttpRequestResponse*) {
  // The body is a member beside httpResponse, with its own key, so a reader has to look for it
  // there and not inside the response record.
  static const Field<SendHttpRequestResponse> fields[] = {
      field<&SendHttpRequestResponse::http_response>("httpResponse"),
      field<&SendHttpRequestResponse::body>("body"),
  };
  static const RecordSchema schema{"SendHttpRequestResponse", fields};
  return schema;
}

}  // namespace quib::plugins
