-- Back to migration 5's function, which upserts at every call.
DROP FUNCTION IF EXISTS take_rate_limit_token(text, uuid, text[], float8, int, float8, int);
ALTER FUNCTION upsert_rate_limit_bucket(text, uuid, text[], float8, int, float8, int)
  RENAME TO take_rate_limit_token;
ALTER TABLE rate_limit_buckets RESET (fillfactor);
