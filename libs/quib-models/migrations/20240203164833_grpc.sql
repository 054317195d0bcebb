CREATE TABLE grpc_requests
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'grpc_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id           TEXT     NULL REFERENCES folders ON DELETE CASCADE,
    created_at          DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    updated_at          DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    name                TEXT     NOT NULL,
    sort_priority       REAL     NOT NULL,
    url                 TEXT     NOT NULL,
    service             TEXT     NULL,
    method              TEXT     NULL,
    message             TEXT     NOT NULL,
    authentication      TEXT     NOT NULL DEFAULT '{}',
    authentication_type TEXT     NULL,
    metadata            TEXT     NOT NULL DEFAULT '[]'
);

CREATE TABLE grpc_connections
(
    id           TEXT     NOT NULL PRIMARY KEY,
    model        TEXT     NOT NULL DEFAULT 'grpc_connection',
    workspace_id TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    request_id   TEXT     NOT NULL REFERENCES grpc_requests ON DELETE CASCADE,
    created_at   DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    updated_at   DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    url          TEXT     NOT NULL,
    service      TEXT     NOT NULL,
    method       TEXT     NOT NULL,
    status       INTEGER  NOT NULL DEFAULT -1,
    error        TEXT     NULL,
    elapsed      INTEGER  NOT NULL DEFAULT 0,
    trailers     TEXT     NOT NULL DEFAULT '{}'
);

CREATE TABLE grpc_events
(
    id            TEXT     NOT NULL PRIMARY KEY,
    model         TEXT     NOT NULL DEFAULT 'grpc_event',
    workspace_id  TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    request_id    TEXT     NOT NULL REFERENCES grpc_requests ON DELETE CASCADE,
    connection_id TEXT     NOT NULL REFERENCES grpc_connections ON DELETE CASCADE,
    created_at    DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    updated_at    DATETIME NOT NULL DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')),
    metadata      TEXT     NOT NULL DEFAULT '{}',
    event_type    TEXT     NOT NULL,
    status        INTEGER  NULL,
    error         TEXT     NULL,
    content       TEXT     NOT NULL
);
