// Requests of the commands that send HTTP requests, read back what a send stored, save response
// data to files and turn a cURL command line into a request.
#pragma once

#include <optional>
#include <string>

#include "quib/codec/schema.hpp"
#include "quib/models/http_request.hpp"

namespace quib::commands {

// `requestId` comes last, which the array form follows.
struct CmdSendHttpRequestReq {
  std::optional<std::string> environment_id;
  std::optional<std::string> cookie_jar_id;
  std::string request_id;
};
// The request is read as an HTTP request whatever its `model` says; absent keys take a new
// request's values, and it need not be stored.
struct CmdSendEphemeralRequestReq {
  models::HttpRequest request;
  std::optional<std::string> environment_id;
  std::optional<std::string> cookie_jar_id;
};
struct CmdHttpResponseBodyReq {
  std::string response_id;
  std::optional<std::string> filter;
};
struct CmdHttpResponseBodyPathReq {
  std::string response_id;
};
struct CmdHttpRequestBodyReq {
  std::string response_id;
};
struct CmdGetSseEventsReq {
  std::string response_id;
};
struct CmdGetHttpResponseEventsReq {
  std::string response_id;
};
struct CmdSaveResponseReq {
  std::string response_id;
  std::string filepath;
};
struct CmdSaveBase64ToBinaryReq {
  std::string filepath;
  std::string data;
};
struct CmdCurlToRequestReq {
  std::string command;
  std::string workspace_id;
};

const codec::RecordSchema<CmdSendHttpRequestReq>& record_schema(const CmdSendHttpRequestReq*);
const codec::RecordSchema<CmdSendEphemeralRequestReq>& record_schema(
    const CmdSendEphemeralRequestReq*);
const codec::RecordSchema<CmdHttpResponseBodyReq>& record_schema(const CmdHttpResponseBodyReq*);
const codec::RecordSchema<CmdHttpResponseBodyPathReq>& record_schema(
    const CmdHttpResponseBodyPathReq*);
const codec::RecordSchema<CmdHttpRequestBodyReq>& record_schema(const CmdHttpRequestBodyReq*);
const codec::RecordSchema<CmdGetSseEventsReq>& record_schema(const CmdGetSseEventsReq*);
const codec::RecordSchema<CmdGetHttpResponseEventsReq>& record_schema(
    const CmdGetHttpResponseEventsReq*);
const codec::RecordSchema<CmdSaveResponseReq>& record_schema(const CmdSaveResponseReq*);
const codec::RecordSchema<CmdSaveBase64ToBinaryReq>& record_schema(const CmdSaveBase64ToBinaryReq*);
const codec::RecordSchema<CmdCurlToRequestReq>& record_schema(const CmdCurlToRequestReq*);

}  // namespace quib::commands
