-- Environments carried the workspace tag; re-adding the column gives every row its own tag.
ALTER TABLE environments DROP COLUMN model;
ALTER TABLE environments ADD COLUMN model TEXT DEFAULT 'environment';
