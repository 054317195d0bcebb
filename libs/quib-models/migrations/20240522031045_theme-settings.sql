ALTER TABLE settings ADD COLUMN theme_dark TEXT NOT NULL DEFAULT 'quib-dark';
ALTER TABLE settings ADD COLUMN theme_light TEXT NOT NULL DEFAULT 'quib-light';
