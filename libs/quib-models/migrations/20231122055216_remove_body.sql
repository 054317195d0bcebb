-- Response bodies live in files (body_path).
ALTER TABLE http_responses DROP COLUMN body;
