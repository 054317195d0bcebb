// Requests of the window, notification, feedback, metadata, update, restart and example
// workspace commands.
#pragma once

#include <string>
#include <utility>

#include "quib/codec/schema.hpp"

namespace quib::commands {

// The window's label is "other_" and `label`; `innerSize` is width and height in logical pixels,
// read as given (no range is enforced).
struct CmdNewChildWindowReq {
  std::string url;
  std::string label;
  std::string title;
  std::pair<double, double> inner_size;
};
struct CmdNewMainWindowReq {
  std::string url;
};
struct CmdDismissNotificationReq {
  std::string notification_id;
};
struct CmdSendFeedbackReq {
  std::string feature;
  std::string text;
};
struct CmdMetadataReq {};
struct CmdCheckForUpdatesReq {};
struct CmdRestartReq {};
struct CmdCreateExampleWorkspaceReq {};

const codec::RecordSchema<CmdNewChildWindowReq>& record_schema(const CmdNewChildWindowReq*);
const codec::RecordSchema<CmdNewMainWindowReq>& record_schema(const CmdNewMainWindowReq*);
const codec::RecordSchema<CmdDismissNotificationReq>& record_schema(
    const CmdDismissNotificationReq*);
const codec::RecordSchema<CmdSendFeedbackReq>& record_schema(const CmdSendFeedbackReq*);
const codec::RecordSchema<CmdMetadataReq>& record_schema(const CmdMetadataReq*);
const codec::RecordSchema<CmdCheckForUpdatesReq>& record_schema(const CmdCheckForUpdatesReq*);
const codec::RecordSchema<CmdRestartReq>& record_schema(const CmdRestartReq*);
const codec::RecordSchema<CmdCreateExampleWorkspaceReq>& record_schema(
    const CmdCreateExampleWorkspaceReq*);

}  // namespace quib::commands
