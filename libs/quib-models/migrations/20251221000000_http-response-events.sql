CREATE TABLE http_response_events
(
    id           TEXT     NOT NULL PRIMARY KEY,
    model        TEXT     NOT NULL DEFAULT 'http_response_event',
    workspace_id TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    response_id  TEXT     NOT NULL REFERENCES http_responses ON DELETE CASCADE,
    created_at   DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    updated_at   DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    event        TEXT     NOT NULL
);
