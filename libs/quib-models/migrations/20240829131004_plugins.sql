CREATE TABLE plugins
(
    id         TEXT     NOT NULL PRIMARY KEY,
    model      TEXT     NOT NULL DEFAULT 'plugin',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    checked_at DATETIME NULL,
    enabled    BOOLEAN  NOT NULL,
    directory  TEXT     NULL NOT NULL,
    url        TEXT     NULL
);
