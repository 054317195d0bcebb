# The protocol-buffer compiler among the application's resources (its resource directory):
#   vendored/protoc/quibprotoc            -> the system's protoc
#   vendored/protoc/include/google/protobuf/*.proto -> protobuf's well-known .proto files
# laid out as symbolic links at configure time, like the plugin runtime.
find_program(QUIB_PROTOC_PROGRAM protoc REQUIRED)
find_path(QUIB_PROTOBUF_PROTO_DIR google/protobuf/descriptor.proto PATHS /usr/include REQUIRED)

function(quib_lay_out_protoc dir)
  file(MAKE_DIRECTORY "${dir}/vendored/protoc/include/google/protobuf")
  file(CREATE_LINK "${QUIB_PROTOC_PROGRAM}" "${dir}/vendored/protoc/quibprotoc" SYMBOLIC)
  file(GLOB protos "${QUIB_PROTOBUF_PROTO_DIR}/google/protobuf/*.proto")
  foreach(proto IN LISTS protos)
    get_filename_component(name "${proto}" NAME)
    file(CREATE_LINK "${proto}" "${dir}/vendored/protoc/include/google/protobuf/${name}" SYMBOLIC)
  endforeach()
endfunction()
