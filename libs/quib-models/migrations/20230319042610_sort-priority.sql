ALTER TABLE http_requests ADD COLUMN sort_priority REAL NOT NULL DEFAULT 0;
