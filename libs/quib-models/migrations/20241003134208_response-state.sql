ALTER TABLE http_responses ADD COLUMN state TEXT NOT NULL DEFAULT 'closed';
ALTER TABLE grpc_connections ADD COLUMN state TEXT NOT NULL DEFAULT 'closed';
