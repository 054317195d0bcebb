// Field tables of the user-interface payloads: clipboard, toasts, prompts and windows.
#include "quib/plugins/events_host.hpp"

#include "quib/codec/codec.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The pointer only picks the overload by record type: it has no name and is never read, so a null
// pointer of the right type is enough to reach a table. Both statics are built once, on the first
// call, even if several threads arrive together, and the returned reference stays good until
// static destruction at exit.
const RecordSchema<CopyTextRequest>& record_schema(const CopyTextRequest*) {
  static const Field<CopyTextRequest> fields[] = {field<&CopyTextRequest::text>("text")};
  // The record type is deduced from the field array, so the array has to be declared first.
  // Function statics go in reverse order of construction, so the array also outlasts the schema at
  // exit.
  static const RecordSchema schema{"CopyTextRequest", fields};
  return schema;
}

const RecordSchema<ShowToastRequest>& record_schema(const ShowToastRequest*) {
  using T = ShowToastRequest;
  // Each entry ties a member, fixed at compile time, to the name it has in the payload. Nothing in
  // this function compares the list with the struct, so a member added there also needs its entry
  // here.
  static const Field<T> fields[] = {
      field<&T::message>("message"),
      field<&T::color>("color"),
      field<&T::icon>("icon"),
      field<&T::timeout>("timeout"),
  };
  static const RecordSchema schema{"ShowToastRequest", fields};
  return schema;
}

const RecordSchema<PromptTextRequest>& record_schema(const PromptTextRequest*) {
  using P = PromptTextRequest;
  // The strings are camelCase where the members are snake_case: confirm_text goes out as
  // "confirmText". Renaming a member leaves the payload as it is, while changing a string changes
  // it for the other side. The last entry is a plain member called required; it is data for the
  // prompt, not the required() mark that the WorkspaceInfo fields carry.
  static const Field<P> fields[] = {
      field<&P::id>("id"),
      field<&P::title>("title"),
      field<&P::label>("label"),
      field<&P::description>("description"),
      field<&P::default_value>("defaultValue"),
      field<&P::placeholder>("placeholder"),
      field<&P::confirm_text>("confirmText"),
      field<&P::password>("password"),
      field<&P::cancel_text>("cancelText"),
      field<&P::required>("required"),
  };
  static const RecordSchema schema{"PromptTextRequest", fields};
  return schema;
}

const RecordSchema<PromptTextResponse>& record_schema(const PromptTextResponse*) {
  static const Field<PromptTextResponse> fields[] = {field<&PromptTextResponse::value>("value")};
  static const RecordSchema schema{"PromptTextResponse", fields};
  return schema;
}

const RecordSchema<PromptFormRequest>& record_schema(const PromptFormRequest*) {
  using P = PromptFormRequest;
  static const Field<P> fields[] = {
      field<&P::id>("id"),
      field<&P::title>("title"),
      field<&P::description>("description"),
      field<&P::inputs>("inputs"),
      field<&P::confirm_text>("confirmText"),
      field<&P::cancel_text>("cancelText"),
      field<&P::size>("size"),
  };
  static const RecordSchema schema{"PromptFormRequest", fields};
  return schema;
}

const RecordSchema<PromptFormResponse>& record_schema(const PromptFormResponse*) {
  static const Field<PromptFormResponse> fields[] = {
      field<&PromptFormResponse::values>("values"),
      field<&PromptFormResponse::done>("done"),
  };
  static const RecordSchema schema{"PromptFormResponse", fields};
  return schema;
}

const RecordSchema<WindowSize>& record_schema(const WindowSize*) {
  static const Field<WindowSize> fields[] = {
      field<&WindowSize::width>("width"),
      field<&WindowSize::height>("height"),
  };
  static const RecordSchema schema{"WindowSize", fields};
  return schema;
}

const RecordSchema<OpenWindowRequest>& record_schema(const OpenWindowRequest*) {
  using O = OpenWindowRequest;
  static const Field<O> fields[] = {
      field<&O::url>("url"),
      field<&O::label>("label"),
      field<&O::title>("title"),
      field<&O::size>("size"),
      field<&O::data_dir_key>("dataDirKey"),
  };
  static const RecordSchema schema{"OpenWindowRequest", fields};
  return schema;
}

const RecordSchema<WindowNavigateEvent>& record_schema(const WindowNavigateEvent*) {
  static const Field<WindowNavigateEvent> fields[] = {field<&WindowNavigateEvent::url>("url")};
  static const RecordSchema schema{"WindowNavigateEvent", fields};
  return schema;
}

const RecordSchema<CloseWindowRequest>& record_schema(const CloseWindowRequest*) {
  static const Field<CloseWindowRequest> fields[] = {field<&CloseWindowRequest::label>("label")};
  static const RecordSchema schema{"CloseWindowRequest", fields};
  return schema;
}

// This table has the same single "url" entry as the one for WindowNavigateEvent, but the two stay
// separate: the overload is found by the C++ type, and each schema carries its own record name.
// CloseWindowRequest and WindowInfoRequest share "label" in the same way.
const RecordSchema<OpenExternalUrlRequest>& record_schema(const OpenExternalUrlRequest*) {
  static const Field<OpenExternalUrlRequest> fields[] = {
      field<&OpenExternalUrlRequest::url>("url")};
  static const RecordSchema schema{"OpenExternalUrlRequest", fields};
  return schema;
}

const RecordSchema<WindowInfoRequest>& record_schema(const WindowInfoRequest*) {
  static const Field<WindowInfoRequest> fields[] = {field<&WindowInfoRequest::label>("label")};
  static const RecordSchema schema{"WindowInfoRequest", fields};
  return schema;
}

const RecordSchema<WindowInfoResponse>& record_schema(const WindowInfoResponse*) {
  using W = WindowInfoResponse;
  static const Field<W> fields[] = {
      field<&W::request_id>("requestId"),
      field<&W::environment_id>("environmentId"),
      field<&W::workspace_id>("workspaceId"),
      field<&W::label>("label"),
  };
  static const RecordSchema schema{"WindowInfoResponse", fields};
  return schema;
}

const RecordSchema<ListOpenWorkspacesRequest>& record_schema(const ListOpenWorkspacesRequest*) {
  // With no field array there is nothing to deduce the record type from, so it is written out
  // here. A first field would bring an array and the two-argument form used by the other tables.
  static const RecordSchema<ListOpenWorkspacesRequest> schema{"ListOpenWorkspacesRequest"};
  return schema;
}

const RecordSchema<WorkspaceInfo>& record_schema(const WorkspaceInfo*) {
  // All three members carry the required() mark, unlike the other tables for windows and prompts,
  // which mark none.
  static const Field<WorkspaceInfo> fields[] = {
      field<&WorkspaceInfo::id>("id").required(),
      field<&WorkspaceInfo::name>("name").required(),
      field<&WorkspaceInfo::label>("label").required(),
  };
  static const RecordSchema schema{"WorkspaceInfo", fields};
  return schema;
}

const RecordSchema<ListOpenWorkspacesResponse>& record_schema(const ListOpenWorkspacesResponse*) {
  // The list itself is not marked required(), though the members of WorkspaceInfo are.
  static const Field<ListOpenWorkspacesResponse> fields[] = {
      field<&ListOpenWorkspacesResponse::workspaces>("workspaces")};
  static const RecordSchema schema{"ListOpenWorkspacesResponse", fields};
  return schema;
}

}  // namespace quib::plugins
