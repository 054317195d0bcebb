-- Every workspace gets a base environment holding the workspace's variables, and the existing
-- environments become its sub-environments. Ids come from generate_prefixed_model_id, which the
-- migration runner registers on its connection.
ALTER TABLE environments ADD COLUMN environment_id TEXT REFERENCES environments (id) ON DELETE CASCADE;
ALTER TABLE environments ADD COLUMN migrated_base_env BOOLEAN NOT NULL DEFAULT FALSE;

INSERT INTO environments (id, workspace_id, name, variables, migrated_base_env)
SELECT generate_prefixed_model_id('ev'), id, 'Global Variables', variables, TRUE
FROM workspaces;

UPDATE environments
SET environment_id = (SELECT base.id
                      FROM environments AS base
                      WHERE base.workspace_id = environments.workspace_id
                        AND base.migrated_base_env = TRUE
                      LIMIT 1)
WHERE migrated_base_env = FALSE;

ALTER TABLE environments DROP COLUMN migrated_base_env;
