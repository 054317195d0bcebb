// The change channel as the store fills it: committed runs of record payloads.
#pragma once

#include "quib/changes/channel.hpp"
#include "quib/models/any_model.hpp"

namespace quib::models {

using ChangeSink = changes::ChangeSink<ModelPayload>;
using ChangeQueue = changes::ChangeQueue<ModelPayload>;
using ChangeSender = changes::ChangeSender<ModelPayload>;

}  // namespace quib::models
