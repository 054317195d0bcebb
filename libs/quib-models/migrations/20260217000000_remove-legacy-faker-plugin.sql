-- The faker template functions are bundled now; forget the old plugin's rows.
DELETE FROM plugins WHERE directory LIKE '%template-function-faker';
