CREATE TABLE websocket_requests
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'websocket_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id           TEXT     NULL REFERENCES folders ON DELETE CASCADE,
    created_at          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at          DATETIME,
    authentication      TEXT     NOT NULL DEFAULT '{}',
    authentication_type TEXT,
    description         TEXT     NOT NULL,
    name                TEXT     NOT NULL,
    url                 TEXT     NOT NULL,
    headers             TEXT     NOT NULL,
    message             TEXT     NOT NULL,
    sort_priority       REAL     NOT NULL,
    url_parameters      TEXT     NOT NULL DEFAULT '[]'
);

CREATE TABLE websocket_connections
(
    id           TEXT     NOT NULL PRIMARY KEY,
    model        TEXT     NOT NULL DEFAULT 'websocket_connection',
    workspace_id TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    request_id   TEXT     NOT NULL REFERENCES websocket_requests ON DELETE CASCADE,
    created_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    url          TEXT     NOT NULL,
    state        TEXT     NOT NULL,
    status       INTEGER  NOT NULL DEFAULT -1,
    error        TEXT     NULL,
    elapsed      INTEGER  NOT NULL DEFAULT 0,
    headers      TEXT     NOT NULL DEFAULT '{}'
);

CREATE TABLE websocket_events
(
    id            TEXT     NOT NULL PRIMARY KEY,
    model         TEXT     NOT NULL DEFAULT 'websocket_event',
    workspace_id  TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    request_id    TEXT     NOT NULL REFERENCES websocket_requests ON DELETE CASCADE,
    connection_id TEXT     NOT NULL REFERENCES websocket_connections ON DELETE CASCADE,
    created_at    DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    updated_at    DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    is_server     BOOLEAN  NOT NULL,
    message_type  TEXT     NOT NULL,
    message       BLOB     NOT NULL
);
