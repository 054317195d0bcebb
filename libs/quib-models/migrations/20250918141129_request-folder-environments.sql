-- An environment names its owner (parent_model, parent_id) instead of carrying a base flag:
-- a base environment belongs to its workspace, every other one to the workspace's first base
-- environment, or to the workspace itself when it has none.
CREATE TABLE environments__new
(
    id           TEXT     NOT NULL PRIMARY KEY,
    created_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at   DATETIME,
    workspace_id TEXT     NOT NULL REFERENCES workspaces ON DELETE CASCADE,
    name         TEXT     NOT NULL,
    variables    TEXT     NOT NULL DEFAULT '[]',
    model        TEXT     DEFAULT 'environment',
    public       BOOLEAN  DEFAULT FALSE,
    color        TEXT,
    parent_model TEXT     NOT NULL DEFAULT 'workspace',
    parent_id    TEXT
);

INSERT INTO environments__new (id, created_at, updated_at, deleted_at, workspace_id, name, variables, model,
                               public, color, parent_model, parent_id)
SELECT e.id,
       e.created_at,
       e.updated_at,
       e.deleted_at,
       e.workspace_id,
       e.name,
       e.variables,
       e.model,
       e.public,
       e.color,
       CASE
           WHEN e.base IS 1 THEN 'workspace'
           WHEN EXISTS (SELECT 1
                        FROM environments AS b
                        WHERE b.workspace_id = e.workspace_id
                          AND b.base IS 1) THEN 'environment'
           ELSE 'workspace'
           END,
       CASE
           WHEN e.base IS 1 THEN NULL
           ELSE (SELECT b.id
                 FROM environments AS b
                 WHERE b.workspace_id = e.workspace_id
                   AND b.base IS 1
                 ORDER BY b.created_at, b.id
                 LIMIT 1)
           END
FROM environments AS e;

DROP TABLE environments;
ALTER TABLE environments__new RENAME TO environments;
