-- Request settings move from the global settings to each workspace; values are not carried over.
ALTER TABLE workspaces ADD COLUMN setting_request_timeout INTEGER NOT NULL DEFAULT '0';
ALTER TABLE workspaces ADD COLUMN setting_validate_certificates BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE workspaces ADD COLUMN setting_follow_redirects BOOLEAN NOT NULL DEFAULT TRUE;

ALTER TABLE settings DROP COLUMN request_timeout;
ALTER TABLE settings DROP COLUMN follow_redirects;
ALTER TABLE settings DROP COLUMN validate_certificates;
