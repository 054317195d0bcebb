-- An environment without a parent environment is its workspace's base environment.
ALTER TABLE environments ADD COLUMN public BOOLEAN DEFAULT FALSE;
ALTER TABLE environments ADD COLUMN base BOOLEAN DEFAULT FALSE;
UPDATE environments SET base = TRUE WHERE environment_id IS NULL;
ALTER TABLE environments DROP COLUMN environment_id;
