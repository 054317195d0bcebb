ALTER TABLE settings ADD COLUMN editor_keymap TEXT NOT NULL DEFAULT 'codemirror';
