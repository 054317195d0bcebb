// Every query header of db.sqlite at once, for convenience (a test, a tool). Sources include the
// concern headers they use instead.
#pragma once

#include "quib/models/client_db.hpp"
#include "quib/models/queries/batch.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/duplicates.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/graphql_introspections.hpp"
#include "quib/models/queries/import_sources.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/maintenance.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/queries/send_history.hpp"
