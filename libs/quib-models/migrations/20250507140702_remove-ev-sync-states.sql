-- Environments are synced afresh.
DELETE FROM sync_states WHERE model_id LIKE 'ev_%';
