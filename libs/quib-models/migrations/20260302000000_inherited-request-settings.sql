-- Cookie handling per workspace, and request settings that folders and HTTP requests can
-- override ("enabled") or inherit from their folder or workspace.
ALTER TABLE workspaces ADD COLUMN setting_send_cookies BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE workspaces ADD COLUMN setting_store_cookies BOOLEAN NOT NULL DEFAULT TRUE;

ALTER TABLE folders ADD COLUMN setting_send_cookies TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE folders ADD COLUMN setting_store_cookies TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE folders ADD COLUMN setting_request_timeout TEXT NOT NULL DEFAULT '{"enabled":false,"value":0}';
ALTER TABLE folders ADD COLUMN setting_validate_certificates TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE folders ADD COLUMN setting_follow_redirects TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';

ALTER TABLE http_requests ADD COLUMN setting_send_cookies TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE http_requests ADD COLUMN setting_store_cookies TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE http_requests ADD COLUMN setting_request_timeout TEXT NOT NULL DEFAULT '{"enabled":false,"value":0}';
ALTER TABLE http_requests ADD COLUMN setting_validate_certificates TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE http_requests ADD COLUMN setting_follow_redirects TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';

ALTER TABLE websocket_requests ADD COLUMN setting_send_cookies TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE websocket_requests ADD COLUMN setting_store_cookies TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
