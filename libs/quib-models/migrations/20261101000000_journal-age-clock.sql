-- The journal's prune counts a row's age on a clock that does not step: `clock_ms` is the
-- boot's clock (CLOCK_BOOTTIME, which a step of the system clock does not move) plus the
-- offset `journal_clock` keeps for that boot, so a restart within one boot goes on with the
-- same clock and a new boot starts from the system clock, never below the newest row.
-- `created_at` stays as it was, the system clock's time that windows read.
ALTER TABLE model_changes ADD COLUMN clock_ms INTEGER NOT NULL DEFAULT 0;
UPDATE model_changes
SET clock_ms = CAST(ROUND((JULIANDAY(created_at) - 2440587.5) * 86400000) AS INTEGER);
DROP INDEX idx_model_changes_created_at;
CREATE INDEX idx_model_changes_clock_ms ON model_changes (clock_ms);

-- One row: the boot whose clock the offset is for ('' until the first start sets it).
CREATE TABLE journal_clock
(
    id        INTEGER PRIMARY KEY CHECK (id = 1),
    boot_id   TEXT    NOT NULL,
    offset_ms INTEGER NOT NULL
);
INSERT INTO journal_clock (id, boot_id, offset_ms)
VALUES (1, '', CAST(ROUND((JULIANDAY('now') - 2440587.5) * 86400000) AS INTEGER));
