CREATE TABLE workspace_metas
(
    id               TEXT     NOT NULL PRIMARY KEY,
    model            TEXT     NOT NULL DEFAULT 'workspace_meta',
    workspace_id     TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    created_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    setting_sync_dir TEXT
);
