ALTER TABLE settings ADD COLUMN update_channel TEXT NOT NULL DEFAULT 'stable';
