-- Stores the default User-Agent and Accept headers in every workspace that lacks them.
UPDATE workspaces
SET headers = JSON_INSERT(headers, '$[#]',
                          JSON_OBJECT('enabled', JSON('true'), 'name', 'User-Agent', 'value', 'quib'))
WHERE NOT EXISTS (SELECT 1
                  FROM JSON_EACH(workspaces.headers) AS h
                  WHERE LOWER(JSON_EXTRACT(h.value, '$.name')) = 'user-agent');

UPDATE workspaces
SET headers = JSON_INSERT(headers, '$[#]',
                          JSON_OBJECT('enabled', JSON('true'), 'name', 'Accept', 'value', '*/*'))
WHERE NOT EXISTS (SELECT 1
                  FROM JSON_EACH(workspaces.headers) AS h
                  WHERE LOWER(JSON_EXTRACT(h.value, '$.name')) = 'accept');
