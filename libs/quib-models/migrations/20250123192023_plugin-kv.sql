CREATE TABLE plugin_key_values
(
    model       TEXT     NOT NULL DEFAULT 'plugin_key_value',
    created_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at  DATETIME,
    plugin_name TEXT     NOT NULL,
    key         TEXT     NOT NULL,
    value       TEXT     NOT NULL,
    PRIMARY KEY (plugin_name, key)
);
