ALTER TABLE settings ADD COLUMN check_notifications BOOLEAN NOT NULL DEFAULT true;
