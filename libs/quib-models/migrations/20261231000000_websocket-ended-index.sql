-- The ended connections of each request, which the history's prune deletes past its cap: with
-- them indexed apart, a prune reads none of the request's connections still open, however many
-- a request has open at once.
CREATE INDEX idx_websocket_connections_ended ON websocket_connections (request_id, created_at) WHERE state = 'closed';
