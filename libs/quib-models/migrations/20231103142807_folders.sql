CREATE TABLE folders
(
    id            TEXT     NOT NULL PRIMARY KEY,
    model         TEXT     NOT NULL DEFAULT 'folder',
    created_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at    DATETIME,
    workspace_id  TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id     TEXT     NULL REFERENCES folders ON DELETE CASCADE,
    name          TEXT     NOT NULL,
    sort_priority REAL     NOT NULL DEFAULT 0
);

ALTER TABLE http_requests ADD COLUMN folder_id TEXT REFERENCES folders (id) ON DELETE CASCADE;
