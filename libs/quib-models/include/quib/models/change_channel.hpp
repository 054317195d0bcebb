// The change channel as the store fills it: committed runs of record payloads.
#pragma once

#include <cstddef>

#include "quib/changes/channel.hpp"
#include "quib/models/any_model.hpp"

namespace quib::models {

// What a payload holds in the change channel: the bytes of a stream's message (a gRPC event's
// content, a WebSocket event's message) and the record's own size. Counted so a recorder can
// wait while the channel holds too much for the windows.
std::size_t change_weight(const ModelPayload& payload);

using ChangeSink = changes::ChangeSink<ModelPayload>;
using ChangeQueue = changes::ChangeQueue<ModelPayload>;
using ChangeSender = changes::ChangeSender<ModelPayload>;

}  // namespace quib::models
