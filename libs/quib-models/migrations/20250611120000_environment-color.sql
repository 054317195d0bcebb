ALTER TABLE environments ADD COLUMN color TEXT;
