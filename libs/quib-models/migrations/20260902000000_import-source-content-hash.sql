-- Resources keep a hash of their content instead of a snapshot, and may map to no record.
CREATE TABLE import_source_resources_new
(
    model            TEXT     NOT NULL DEFAULT 'import_source_resource',
    created_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    import_source_id TEXT     NOT NULL,
    source_key       TEXT     NOT NULL,
    model_type       TEXT     NOT NULL,
    model_id         TEXT,
    content_hash     TEXT,
    PRIMARY KEY (import_source_id, source_key)
);

INSERT INTO import_source_resources_new (model, created_at, updated_at, import_source_id, source_key,
                                         model_type, model_id, content_hash)
SELECT model, created_at, updated_at, import_source_id, source_key, model_type, model_id, NULL
FROM import_source_resources;

DROP TABLE import_source_resources;
ALTER TABLE import_source_resources_new RENAME TO import_source_resources;
