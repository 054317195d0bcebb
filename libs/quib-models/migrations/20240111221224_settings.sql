CREATE TABLE settings
(
    id                    TEXT     NOT NULL PRIMARY KEY,
    model                 TEXT     NOT NULL DEFAULT 'settings',
    created_at            DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at            DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    follow_redirects      BOOLEAN  NOT NULL DEFAULT TRUE,
    validate_certificates BOOLEAN  NOT NULL DEFAULT TRUE,
    request_timeout       INTEGER  NOT NULL DEFAULT 0,
    theme                 TEXT     NOT NULL DEFAULT 'default',
    appearance            TEXT     NOT NULL DEFAULT 'system'
);
