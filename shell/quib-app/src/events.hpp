// The forms that act as a window's front end towards a running copy: events in (`quib emit`, and
// `quib stream` for a gRPC call's client messages) and out (`quib listen`). Only a running copy
// has windows and listeners: without one each is a usage error that says to start one.
#pragma once

#include "cli.hpp"

namespace quib::cli {

// Each gives the exit status.
int emit(const Emit& emit);
int listen(const Listen& listen);
int stream(const Stream& stream);
int grpc(const Grpc& grpc);
int ws(const Ws& ws);

}  // namespace quib::cli
