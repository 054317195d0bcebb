ALTER TABLE workspaces ADD COLUMN variables NOT NULL DEFAULT '[]';
