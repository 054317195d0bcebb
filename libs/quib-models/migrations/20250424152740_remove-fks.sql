-- Drops the foreign keys on folder_id (requests and folders) and environment_id (environments)
-- by rebuilding those tables. The connection runs with foreign keys on, which cannot be switched
-- off inside the migration's transaction, and DROP TABLE then deletes the table's rows first,
-- firing ON DELETE CASCADE into the responses, connections and events that refer to the request
-- tables. So each request table is rebuilt like this:
--   1. copy its rows into <table>_dg_tmp;
--   2. move the old rows to keys that no other row refers to, so that dropping the old table
--      matches, and therefore cascades to, nothing; with defer_foreign_keys the referring rows
--      are counted as dangling instead of failing at once;
--   3. drop the old table, create it anew under its own name (the referring tables name it) and
--      copy the rows back with their keys: each insert settles the dangling rows of its key, so
--      nothing is left outstanding at COMMIT; the copies name their columns, which keeps SQLite
--      from bulk-transferring rows past those checks.
-- environments and folders are referred to only by themselves (the request tables have already
-- lost their folder foreign key), so they take the plain copy, drop and rename.
PRAGMA defer_foreign_keys = ON;

-- http_requests
CREATE TABLE http_requests_dg_tmp
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'http_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    created_at          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at          DATETIME,
    name                TEXT     NOT NULL,
    url                 TEXT     NOT NULL,
    method              TEXT     NOT NULL,
    headers             TEXT     NOT NULL,
    body_type           TEXT,
    sort_priority       REAL     NOT NULL DEFAULT 0,
    authentication      TEXT     NOT NULL DEFAULT '{}',
    authentication_type TEXT,
    folder_id           TEXT,
    body                TEXT     NOT NULL DEFAULT '{}',
    url_parameters      TEXT     NOT NULL DEFAULT '[]',
    description         TEXT     NOT NULL DEFAULT ''
);
INSERT INTO http_requests_dg_tmp (id, model, workspace_id, created_at, updated_at, deleted_at, name, url,
                                  method, headers, body_type, sort_priority, authentication,
                                  authentication_type, folder_id, body, url_parameters, description)
SELECT id, model, workspace_id, created_at, updated_at, deleted_at, name, url,
       method, headers, body_type, sort_priority, authentication,
       authentication_type, folder_id, body, url_parameters, description
FROM http_requests;
UPDATE http_requests SET id = CHAR(1) || rowid;
DROP TABLE http_requests;
CREATE TABLE http_requests
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'http_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    created_at          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at          DATETIME,
    name                TEXT     NOT NULL,
    url                 TEXT     NOT NULL,
    method              TEXT     NOT NULL,
    headers             TEXT     NOT NULL,
    body_type           TEXT,
    sort_priority       REAL     NOT NULL DEFAULT 0,
    authentication      TEXT     NOT NULL DEFAULT '{}',
    authentication_type TEXT,
    folder_id           TEXT,
    body                TEXT     NOT NULL DEFAULT '{}',
    url_parameters      TEXT     NOT NULL DEFAULT '[]',
    description         TEXT     NOT NULL DEFAULT ''
);
INSERT INTO http_requests (id, model, workspace_id, created_at, updated_at, deleted_at, name, url,
                           method, headers, body_type, sort_priority, authentication,
                           authentication_type, folder_id, body, url_parameters, description)
SELECT id, model, workspace_id, created_at, updated_at, deleted_at, name, url,
       method, headers, body_type, sort_priority, authentication,
       authentication_type, folder_id, body, url_parameters, description
FROM http_requests_dg_tmp;
DROP TABLE http_requests_dg_tmp;

-- grpc_requests
CREATE TABLE grpc_requests_dg_tmp
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'grpc_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id           TEXT     NULL,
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
    metadata            TEXT     NOT NULL DEFAULT '[]',
    description         TEXT     NOT NULL DEFAULT ''
);
INSERT INTO grpc_requests_dg_tmp (id, model, workspace_id, folder_id, created_at, updated_at, name,
                                  sort_priority, url, service, method, message, authentication,
                                  authentication_type, metadata, description)
SELECT id, model, workspace_id, folder_id, created_at, updated_at, name,
       sort_priority, url, service, method, message, authentication,
       authentication_type, metadata, description
FROM grpc_requests;
UPDATE grpc_requests SET id = CHAR(1) || rowid;
DROP TABLE grpc_requests;
CREATE TABLE grpc_requests
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'grpc_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id           TEXT     NULL,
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
    metadata            TEXT     NOT NULL DEFAULT '[]',
    description         TEXT     NOT NULL DEFAULT ''
);
INSERT INTO grpc_requests (id, model, workspace_id, folder_id, created_at, updated_at, name,
                           sort_priority, url, service, method, message, authentication,
                           authentication_type, metadata, description)
SELECT id, model, workspace_id, folder_id, created_at, updated_at, name,
       sort_priority, url, service, method, message, authentication,
       authentication_type, metadata, description
FROM grpc_requests_dg_tmp;
DROP TABLE grpc_requests_dg_tmp;

-- websocket_requests
CREATE TABLE websocket_requests_dg_tmp
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'websocket_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id           TEXT     NULL,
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
INSERT INTO websocket_requests_dg_tmp (id, model, workspace_id, folder_id, created_at, updated_at,
                                       deleted_at, authentication, authentication_type, description,
                                       name, url, headers, message, sort_priority, url_parameters)
SELECT id, model, workspace_id, folder_id, created_at, updated_at,
       deleted_at, authentication, authentication_type, description,
       name, url, headers, message, sort_priority, url_parameters
FROM websocket_requests;
UPDATE websocket_requests SET id = CHAR(1) || rowid;
DROP TABLE websocket_requests;
CREATE TABLE websocket_requests
(
    id                  TEXT     NOT NULL PRIMARY KEY,
    model               TEXT     NOT NULL DEFAULT 'websocket_request',
    workspace_id        TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id           TEXT     NULL,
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
INSERT INTO websocket_requests (id, model, workspace_id, folder_id, created_at, updated_at,
                                deleted_at, authentication, authentication_type, description,
                                name, url, headers, message, sort_priority, url_parameters)
SELECT id, model, workspace_id, folder_id, created_at, updated_at,
       deleted_at, authentication, authentication_type, description,
       name, url, headers, message, sort_priority, url_parameters
FROM websocket_requests_dg_tmp;
DROP TABLE websocket_requests_dg_tmp;

-- environments
CREATE TABLE environments_dg_tmp
(
    id             TEXT     NOT NULL PRIMARY KEY,
    created_at     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at     DATETIME,
    workspace_id   TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    name           TEXT     NOT NULL,
    variables               NOT NULL DEFAULT '[]',
    model          TEXT     DEFAULT 'environment',
    environment_id TEXT
);
INSERT INTO environments_dg_tmp (id, created_at, updated_at, deleted_at, workspace_id, name, variables,
                                 model, environment_id)
SELECT id, created_at, updated_at, deleted_at, workspace_id, name, variables,
       model, environment_id
FROM environments;
DROP TABLE environments;
ALTER TABLE environments_dg_tmp RENAME TO environments;

-- folders
CREATE TABLE folders_dg_tmp
(
    id            TEXT     NOT NULL PRIMARY KEY,
    model         TEXT     NOT NULL DEFAULT 'folder',
    created_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at    DATETIME,
    workspace_id  TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    folder_id     TEXT     NULL,
    name          TEXT     NOT NULL,
    sort_priority REAL     NOT NULL DEFAULT 0,
    description   TEXT     NOT NULL DEFAULT ''
);
INSERT INTO folders_dg_tmp (id, model, created_at, updated_at, deleted_at, workspace_id, folder_id, name,
                            sort_priority, description)
SELECT id, model, created_at, updated_at, deleted_at, workspace_id, folder_id, name,
       sort_priority, description
FROM folders;
DROP TABLE folders;
ALTER TABLE folders_dg_tmp RENAME TO folders;
