// What a plugin asks of the application's user interface (clipboard, toasts, prompts, windows,
// external links) and the host's answers and window events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quib/plugins/events_forms.hpp"

namespace quib::plugins {

// Equality here and in the records below is the compiler's member-by-member comparison, so a field
// added to a record takes part in it without further work.
struct CopyTextRequest {
  std::string text;
  bool operator==(const CopyTextRequest&) const = default;
};

struct ShowToastRequest {
  std::string message;
  std::optional<Color> color;
  std::optional<Icon> icon;
  // The type names no unit and admits negative numbers. An absent timeout and a timeout of 0 are
  // different values and compare unequal.
  std::optional<std::int32_t> timeout;
  bool operator==(const ShowToastRequest&) const = default;
};

struct PromptTextRequest {
  std::string id;
  std::string title;
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> default_value;
  std::optional<std::string> placeholder;
  std::optional<std::string> confirm_text;
  // Presence and value are separate here: an optional that holds false still converts to true, so
  // a bare test of this field succeeds for an explicit false. Compare with true, or use value_or,
  // to read the flag itself. The same goes for the required field.
  std::optional<bool> password;
  std::optional<std::string> cancel_text;
  std::optional<bool> required;
  bool operator==(const PromptTextRequest&) const = default;
};

struct PromptTextResponse {
  // An empty text is still a value: an optional holding "" has a value and is not equal to an
  // absent one, so test presence and not the length of the text.
  std::optional<std::string> value;
  bool operator==(const PromptTextResponse&) const = default;
};

struct PromptFormRequest {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::vector<FormInput> inputs;
  std::optional<std::string> confirm_text;
  std::optional<std::string> cancel_text;
  std::optional<PromptFormSize> size;
  bool operator==(const PromptFormRequest&) const = default;
};

// The two fields are independent, so the type admits values without done, done without values,
// both or neither. As done is an optional bool, absent and false are distinct: a reply with done =
// false is not equal to one without it.
struct PromptFormResponse {
  std::optional<ValuesMap> values;
  std::optional<bool> done;
  bool operator==(const PromptFormResponse&) const = default;
};

// The sizes are compared as doubles, exactly and without a tolerance: 0.1 + 0.2 does not equal
// 0.3, and a size holding NaN is not equal even to itself.
struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct OpenWindowRequest {
  std::string url;
  std::string label;
  std::optional<std::string> title;
  // An absent size differs from a default-built WindowSize, which is present and reads 0 by 0.
  std::optional<WindowSize> size;
  std::optional<std::string> data_dir_key;
  bool operator==(const OpenWindowRequest&) const = default;
};

// Carries the url alone, so which window it concerns has to be known from outside this record.
struct WindowNavigateEvent {
  std::string url;
  bool operator==(const WindowNavigateEvent&) const = default;
};

struct CloseWindowRequest {
  std::string label;
  bool operator==(const CloseWindowRequest&) const = default;
};

struct OpenExternalUrlRequest {
  std::string url;
  bool operator==(const OpenExternalUrlRequest&) const = default;
};

struct WindowInfoRequest {
  std::string label;
  bool operator==(const WindowInfoRequest&) const = default;
};

// Just the label is sure to be there. Each of the three ids can be missing independently of the
// others, so check each one before reading it.
struct WindowInfoResponse {
  std::optional<std::string> request_id;
  std::optional<std::string> environment_id;
  std::optional<std::string> workspace_id;
  std::string label;
  bool operator==(const WindowInfoResponse&) const = default;
};

// With no fields to compare, any two of these are equal; the type itself is the whole message.
struct ListOpenWorkspacesRequest {
  bool operator==(const ListOpenWorkspacesRequest&) const = default;
};

// All three keys are required.
struct WorkspaceInfo {
  std::string id;
  std::string name;
  std::string label;
  bool operator==(const WorkspaceInfo&) const = default;
};

struct ListOpenWorkspacesResponse {
  std::vector<WorkspaceInfo> workspaces;
  bool operator==(const ListOpenWorkspacesResponse&) const = default;
};

// These overloads differ in the pointer type alone, which selects the record. They sit in the
// records' own namespace so that argument-dependent lookup can find them from generic code
// elsewhere; moved to another namespace, they would no longer be found that way.
const codec::RecordSchema<CopyTextRequest>& record_schema(const CopyTextRequest*);
const codec::RecordSchema<ShowToastRequest>& record_schema(const ShowToastRequest*);
const codec::RecordSchema<PromptTextRequest>& record_schema(const PromptTextRequest*);
const codec::RecordSchema<PromptTextResponse>& record_schema(const PromptTextResponse*);
const codec::RecordSchema<PromptFormRequest>& record_schema(const PromptFormRequest*);
const codec::RecordSchema<PromptFormResponse>& record_schema(const PromptFormResponse*);
const codec::RecordSchema<WindowSize>& record_schema(const WindowSize*);
const codec::RecordSchema<OpenWindowRequest>& record_schema(const OpenWindowRequest*);
const codec::RecordSchema<WindowNavigateEvent>& record_schema(const WindowNavigateEvent*);
const codec::RecordSchema<CloseWindowRequest>& record_schema(const CloseWindowRequest*);
const codec::RecordSchema<OpenExternalUrlRequest>& record_schema(const OpenExternalUrlRequest*);
const codec::RecordSchema<WindowInfoRequest>& record_schema(const WindowInfoRequest*);
const codec::RecordSchema<WindowInfoResponse>& record_schema(const WindowInfoResponse*);
const codec::RecordSchema<ListOpenWorkspacesRequest>& record_schema(const ListOpenWorkspacesRequest*);
const codec::RecordSchema<WorkspaceInfo>& record_schema(const WorkspaceInfo*);
const codec::RecordSchema<ListOpenWorkspacesResponse>& record_schema(
    const ListOpenWorkspacesResponse*);

}  // namespace quib::plugins
