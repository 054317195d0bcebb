-- Introspection results move out of the key-value store into their own table.
DELETE FROM key_values WHERE key LIKE 'graphql_introspection::%';

CREATE TABLE graphql_introspections
(
    id           TEXT     NOT NULL PRIMARY KEY,
    model        TEXT     NOT NULL DEFAULT 'graphql_introspection',
    created_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    workspace_id TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    request_id   TEXT     NULL REFERENCES http_requests ON DELETE CASCADE,
    content      TEXT     NULL
);
