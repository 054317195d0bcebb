// Template references to imported HTTP requests (the `request` argument of `response.body.path`
// and its siblings) follow the ids the import gives those requests. Only tags that name a
// mapped id are written again, in canonical form; every other byte stays as it was.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "quib/codec/json.hpp"
#include "quib/models/batch_upsert.hpp"
#include "quib/models/error.hpp"
#include "quib/templates/tokens.hpp"

namespace quib::import::import_templates {

// Old request id to the id that names the request instead.
using IdMap = std::map<std::string, std::string, std::less<>>;

// Rewrites every string member of every record. A record that cannot be read back from its
// rewritten JSON value fails the whole call (JSON error) and leaves the resources unchanged.
[[nodiscard]] std::expected<void, models::ModelError> rewrite_resource_templates(
    models::BatchUpsertResult& resources, const IdMap& ids);
// Every string of the value, at any depth; member names are left alone. True when one changed.
bool rewrite_json_templates(codec::Json& value, const IdMap& ids);
// The request-id arguments of a call (and of calls nested in its arguments); true when one
// was replaced.
bool rewrite_tag_value(templates::Val& value, const IdMap& ids);

}  // namespace quib::import::import_templates
