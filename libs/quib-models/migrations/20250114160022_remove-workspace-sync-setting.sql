-- The sync directory is kept per machine in workspace_metas.
ALTER TABLE workspaces DROP COLUMN setting_sync_dir;
