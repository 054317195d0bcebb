-- Key values get their own id. (namespace, key) is no longer a key of the table.
CREATE TABLE key_values_new
(
    id         TEXT PRIMARY KEY,
    model      TEXT     NOT NULL DEFAULT 'key_value',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at DATETIME,
    namespace  TEXT     NOT NULL,
    key        TEXT     NOT NULL,
    value      TEXT     NOT NULL
);

INSERT INTO key_values_new (id, model, created_at, updated_at, deleted_at, namespace, key, value)
SELECT generate_prefixed_model_id('kv'), model, created_at, updated_at, deleted_at, namespace, key, value
FROM key_values;

DROP TABLE key_values;
ALTER TABLE key_values_new RENAME TO key_values;
