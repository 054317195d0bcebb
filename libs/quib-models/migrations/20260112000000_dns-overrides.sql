ALTER TABLE workspaces ADD COLUMN setting_dns_overrides TEXT NOT NULL DEFAULT '[]';
