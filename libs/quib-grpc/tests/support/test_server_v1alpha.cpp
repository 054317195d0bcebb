// The v1alpha test server: the gRPC library's reflection plugin serves the program's servers.
#include <grpcpp/ext/proto_server_reflection_plugin.h>

bool use_v1alpha_reflection() {
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  return true;
}
