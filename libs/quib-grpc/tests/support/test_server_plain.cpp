// The test server without the gRPC library's reflection: v1 reflection is ours, or none.
bool use_v1alpha_reflection() { return false; }
