-- Where a workspace's content was imported from, and what became of each imported resource.
CREATE TABLE import_sources
(
    id               TEXT     NOT NULL PRIMARY KEY,
    model            TEXT     NOT NULL DEFAULT 'import_source',
    created_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    workspace_id     TEXT     NOT NULL,
    importer         TEXT     NOT NULL,
    origin           TEXT     NOT NULL,
    origin_label     TEXT     NOT NULL,
    last_imported_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE import_source_resources
(
    model            TEXT     NOT NULL DEFAULT 'import_source_resource',
    created_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    import_source_id TEXT     NOT NULL,
    source_key       TEXT     NOT NULL,
    model_type       TEXT     NOT NULL,
    model_id         TEXT     NOT NULL,
    snapshot         TEXT     NOT NULL,
    PRIMARY KEY (import_source_id, source_key)
);
