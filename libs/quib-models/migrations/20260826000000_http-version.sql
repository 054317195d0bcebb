ALTER TABLE workspaces ADD COLUMN setting_http_version TEXT NOT NULL DEFAULT 'auto';
ALTER TABLE folders ADD COLUMN setting_http_version TEXT NOT NULL DEFAULT '{"enabled":false,"value":"auto"}';
ALTER TABLE http_requests ADD COLUMN setting_http_version TEXT NOT NULL DEFAULT '{"enabled":false,"value":"auto"}';
