-- Environments hold a list of variables; the old data object is not carried over.
ALTER TABLE environments DROP COLUMN data;
ALTER TABLE environments ADD COLUMN variables NOT NULL DEFAULT '[]';
