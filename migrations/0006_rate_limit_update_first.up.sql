-- The shared rate limit's function, cheaper for a key it has seen: the bucket is updated first, and
-- only a key without a bucket pays for the tier lookup and the insert of migration 5's function (whose
-- speculative insertion and conflict check every call used to pay). That function stays, under a name
-- of its own, for a key's first request: its upsert also settles a bucket another server creates at
-- the same moment. Same arguments, same answers.
ALTER FUNCTION take_rate_limit_token(text, uuid, text[], float8, int, float8, int)
  RENAME TO upsert_rate_limit_bucket;

CREATE FUNCTION take_rate_limit_token(text, uuid, text[], float8, int, float8, int) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
  taken boolean;
BEGIN
  UPDATE rate_limit_buckets AS b SET (tokens, allowed, updated_at) = (
    SELECT CASE WHEN refilled >= 1 THEN refilled - 1 ELSE refilled END, refilled >= 1, clock_timestamp()
    FROM (SELECT least(b.burst, b.tokens + b.rate * extract(epoch FROM clock_timestamp() - b.updated_at)::float8)
                 AS refilled) AS r)
  WHERE b.key = $1
  RETURNING b.allowed INTO taken;
  IF FOUND THEN
    RETURN taken;
  END IF;
  RETURN upsert_rate_limit_bucket($1, $2, $3, $4, $5, $6, $7);
END
$$;

-- Every request rewrites its key's row: room on each page keeps those updates on the page (no index
-- entry per update) until the next vacuum.
ALTER TABLE rate_limit_buckets SET (fillfactor = 50);
