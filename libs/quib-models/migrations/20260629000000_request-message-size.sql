-- Largest message size in bytes (64 MiB unless changed).
ALTER TABLE workspaces ADD COLUMN setting_request_message_size INTEGER NOT NULL DEFAULT 67108864;
ALTER TABLE folders ADD COLUMN setting_request_message_size TEXT NOT NULL DEFAULT '{"enabled":false,"value":67108864}';
ALTER TABLE websocket_requests ADD COLUMN setting_request_message_size TEXT NOT NULL DEFAULT '{"enabled":false,"value":67108864}';
ALTER TABLE grpc_requests ADD COLUMN setting_request_message_size TEXT NOT NULL DEFAULT '{"enabled":false,"value":67108864}';
