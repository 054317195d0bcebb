ALTER TABLE http_responses ADD COLUMN request_content_length INTEGER;
