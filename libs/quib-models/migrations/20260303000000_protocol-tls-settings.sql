ALTER TABLE websocket_requests ADD COLUMN setting_validate_certificates TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
ALTER TABLE grpc_requests ADD COLUMN setting_validate_certificates TEXT NOT NULL DEFAULT '{"enabled":false,"value":true}';
