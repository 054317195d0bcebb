ALTER TABLE settings ADD COLUMN client_certificates TEXT NOT NULL DEFAULT '[]';
