CREATE TABLE environments
(
    id           TEXT     NOT NULL PRIMARY KEY,
    model        TEXT     NOT NULL DEFAULT 'workspace',
    created_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at   DATETIME,
    workspace_id TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    name         TEXT     NOT NULL,
    data         TEXT     NOT NULL DEFAULT '{}'
);
