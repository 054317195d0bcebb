-- Indexes for the lookups that run on every send and every listing, so that their cost follows
-- the rows they return rather than the size of the history. Lists come newest first, hence
-- created_at as the second column: the index yields them in order, without a sort. The child
-- keys of the history's cascades (events by response or connection) are covered by the same.
CREATE INDEX idx_http_requests_workspace_id ON http_requests (workspace_id, created_at);
CREATE INDEX idx_grpc_requests_workspace_id ON grpc_requests (workspace_id, created_at);
CREATE INDEX idx_websocket_requests_workspace_id ON websocket_requests (workspace_id, created_at);
CREATE INDEX idx_folders_workspace_id ON folders (workspace_id, created_at);
CREATE INDEX idx_environments_workspace_id ON environments (workspace_id, created_at);
CREATE INDEX idx_environments_parent_id ON environments (parent_id, created_at);
CREATE INDEX idx_cookie_jars_workspace_id ON cookie_jars (workspace_id, created_at);
CREATE INDEX idx_workspace_metas_workspace_id ON workspace_metas (workspace_id, created_at);
CREATE INDEX idx_graphql_introspections_request_id ON graphql_introspections (request_id);

CREATE INDEX idx_http_responses_request_id ON http_responses (request_id, created_at);
CREATE INDEX idx_http_responses_workspace_id ON http_responses (workspace_id, created_at);
CREATE INDEX idx_http_response_events_response_id ON http_response_events (response_id, created_at);
CREATE INDEX idx_grpc_connections_request_id ON grpc_connections (request_id, created_at);
CREATE INDEX idx_grpc_connections_workspace_id ON grpc_connections (workspace_id, created_at);
CREATE INDEX idx_grpc_events_connection_id ON grpc_events (connection_id, created_at);
CREATE INDEX idx_websocket_connections_request_id ON websocket_connections (request_id, created_at);
CREATE INDEX idx_websocket_connections_workspace_id ON websocket_connections (workspace_id, created_at);
CREATE INDEX idx_websocket_events_connection_id ON websocket_events (connection_id, created_at);

-- Only the few entries a run left unfinished: the start-up closes them without reading the
-- whole history.
CREATE INDEX idx_http_responses_unfinished ON http_responses (state) WHERE state <> 'closed';
CREATE INDEX idx_grpc_connections_unfinished ON grpc_connections (state) WHERE state <> 'closed';
CREATE INDEX idx_websocket_connections_unfinished ON websocket_connections (state) WHERE state <> 'closed';
