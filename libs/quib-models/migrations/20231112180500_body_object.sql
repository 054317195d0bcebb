-- Request bodies become a JSON object; a text body is kept under the key "text".
ALTER TABLE http_requests RENAME COLUMN body TO body_old;
ALTER TABLE http_requests ADD COLUMN body TEXT NOT NULL DEFAULT '{}';
UPDATE http_requests
SET body = CASE WHEN body_old IS NULL THEN '{}' ELSE JSON_OBJECT('text', body_old) END;
ALTER TABLE http_requests DROP COLUMN body_old;
