ALTER TABLE settings ADD COLUMN auto_download_updates BOOLEAN DEFAULT TRUE;
