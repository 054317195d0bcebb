-- A record may have one sync state per sync directory.
ALTER TABLE sync_states RENAME TO sync_states_old;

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
    rel_path     TEXT     NOT NULL
);

CREATE UNIQUE INDEX idx_sync_states_unique ON sync_states (workspace_id, model_id, sync_dir);

INSERT INTO sync_states (id, model, workspace_id, created_at, updated_at, flushed_at, checksum, model_id,
                         sync_dir, rel_path)
SELECT id, model, workspace_id, created_at, updated_at, flushed_at, checksum, model_id,
       sync_dir, rel_path
FROM sync_states_old;

DROP TABLE sync_states_old;
