ALTER TABLE workspaces ADD COLUMN encryption_key_challenge TEXT NULL;
