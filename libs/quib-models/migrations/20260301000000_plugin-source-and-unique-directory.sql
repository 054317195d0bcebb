-- Plugins record where they came from, and a directory holds one plugin.
ALTER TABLE plugins ADD COLUMN source TEXT NOT NULL DEFAULT 'filesystem';

UPDATE plugins SET source = 'registry' WHERE url IS NOT NULL;

UPDATE plugins
SET source = 'bundled'
WHERE source = 'filesystem'
  AND (REPLACE(directory, '\', '/') LIKE '%/vendored/plugins/%'
    OR REPLACE(directory, '\', '/') LIKE '%/vendored-plugins/%');

-- Keeps the most recently updated (then created) row of each directory.
DELETE FROM plugins
WHERE rowid IN (SELECT ranked.rowid
                FROM (SELECT rowid,
                             ROW_NUMBER() OVER (PARTITION BY directory
                                 ORDER BY updated_at DESC, created_at DESC) AS position
                      FROM plugins) AS ranked
                WHERE ranked.position > 1);

CREATE UNIQUE INDEX IF NOT EXISTS idx_plugins_directory_unique ON plugins (directory);
