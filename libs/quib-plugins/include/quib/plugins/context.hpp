// The window and workspace on whose behalf a plugin event is sent. Kept apart from the event
// union's header: the send road and the window lookups need this record and none of the 96
// payload bodies.
#pragma once

#include <optional>
#include <string>

#include "quib/codec/schema.hpp"

namespace quib::plugins {

struct PluginContext {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> workspace_id;
  bool operator==(const PluginContext&) const = default;

  // A fresh "pctx_" id for one call made for a window or workspace.
  static PluginContext create(std::optional<std::string> label,
                              std::optional<std::string> workspace_id);
  // The context "default", for work no window asked for (starting and booting plugins).
  static PluginContext new_default();
};

const codec::RecordSchema<PluginContext>& record_schema(const PluginContext*);

std::string serialize_plugin_context_to_json(const PluginContext& context);
std::string debug_form(const PluginContext& context);

}  // namespace quib::plugins
