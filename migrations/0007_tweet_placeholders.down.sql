ALTER TABLE tweets DROP COLUMN IF EXISTS is_placeholder;
