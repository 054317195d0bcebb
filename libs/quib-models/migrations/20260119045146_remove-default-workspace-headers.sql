-- The default headers are added when headers are resolved, so workspaces no longer store them.
-- Drops every stored User-Agent "quib" and Accept "*/*" header, enabled or not.
UPDATE workspaces
SET headers = (SELECT JSON_GROUP_ARRAY(JSON(kept.value))
               FROM (SELECT h.value
                     FROM JSON_EACH(workspaces.headers) AS h
                     WHERE NOT ((LOWER(JSON_EXTRACT(h.value, '$.name')) IS 'user-agent'
                                 AND JSON_EXTRACT(h.value, '$.value') IS 'quib')
                         OR (LOWER(JSON_EXTRACT(h.value, '$.name')) IS 'accept'
                             AND JSON_EXTRACT(h.value, '$.value') IS '*/*'))
                     ORDER BY h.key) AS kept)
WHERE JSON_ARRAY_LENGTH(headers) > 0;
