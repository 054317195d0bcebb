CREATE TABLE cookie_jars
(
    id           TEXT     NOT NULL PRIMARY KEY,
    model        TEXT     NOT NULL DEFAULT 'cookie_jar',
    created_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    name         TEXT     NOT NULL,
    cookies      TEXT     NOT NULL DEFAULT '[]',
    workspace_id TEXT     NOT NULL
);
