// Requests of the gRPC and WebSocket commands: record ids and proto file paths only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quib/codec/schema.hpp"

namespace quib::commands {

// An empty `protoFiles` asks the server itself by reflection.
struct CmdGrpcReflectReq {
  std::string request_id;
  std::optional<std::string> environment_id;
  std::vector<std::string> proto_files;
};
struct CmdGrpcGoReq {
  std::string request_id;
  std::optional<std::string> environment_id;
  std::vector<std::string> proto_files;
};
// Client messages for a running client-streaming or bidirectional call, in order: the reply
// comes once each went or did not, one fate a message.
struct CmdGrpcClientMessagesReq {
  std::string connection_id;
  std::vector<std::string> messages;
};
struct CmdWsConnectReq {
  std::string request_id;
  std::optional<std::string> environment_id;
  std::optional<std::string> cookie_jar_id;
};
struct CmdWsSendReq {
  std::string connection_id;
  std::optional<std::string> environment_id;
};
struct CmdWsCloseReq {
  std::string connection_id;
};
struct CmdWsDeleteConnectionsReq {
  std::string request_id;
};

const codec::RecordSchema<CmdGrpcReflectReq>& record_schema(const CmdGrpcReflectReq*);
const codec::RecordSchema<CmdGrpcGoReq>& record_schema(const CmdGrpcGoReq*);
const codec::RecordSchema<CmdGrpcClientMessagesReq>& record_schema(const CmdGrpcClientMessagesReq*);
const codec::RecordSchema<CmdWsConnectReq>& record_schema(const CmdWsConnectReq*);
const codec::RecordSchema<CmdWsSendReq>& record_schema(const CmdWsSendReq*);
const codec::RecordSchema<CmdWsCloseReq>& record_schema(const CmdWsCloseReq*);
const codec::RecordSchema<CmdWsDeleteConnectionsReq>& record_schema(
    const CmdWsDeleteConnectionsReq*);

}  // namespace quib::commands
