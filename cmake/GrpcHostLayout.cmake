# The gRPC library's process among the application's resources (its resource directory), beside
# the compiler, where the copy looks for it:
#   vendored/grpc/quib-grpc-host -> the built quib_grpc_host
# a symbolic link made at configure time to the program's known path, like the compiler's.
function(quib_lay_out_grpc_host dir)
  file(MAKE_DIRECTORY "${dir}/vendored/grpc")
  file(CREATE_LINK "${QUIB_GRPC_HOST_PROGRAM}" "${dir}/vendored/grpc/quib-grpc-host" SYMBOLIC)
endfunction()
