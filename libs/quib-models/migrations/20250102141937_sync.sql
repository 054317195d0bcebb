ALTER TABLE workspaces ADD COLUMN setting_sync_dir TEXT;

CREATE TABLE sync_states
(
    id           TEXT     NOT NULL PRIMARY KEY,
    model        TEXT     NOT NULL DEFAULT 'sync_state',
    workspace_id TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    created_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    flushed_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    checksum     TEXT     NOT NULL,
    model_id     TEXT     NOT NULL,
    sync_dir     TEXT     NOT NULL,
    rel_path     TEXT     NOT NULL,
    UNIQUE (workspace_id, model_id)
);
