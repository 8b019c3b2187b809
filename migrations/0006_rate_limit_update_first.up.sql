-- The shared rate limit's function, cheaper for a key it has seen: the bucket is updated first, and
-- only a key without a bucket pays for the tier lookup and the insert (whose speculative insertion
-- and conflict check every call used to pay). Same arguments, same answers: the tier still only
-- decides a new bucket's rate and burst.
CREATE OR REPLACE FUNCTION take_rate_limit_token(text, uuid, text[], float8, int, float8, int) RETURNS boolean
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
  -- The key's first request; another server may create its bucket at the same moment.
  WITH tier AS (
    SELECT COALESCE((SELECT NULLIF(s.tier, '') FROM subscriptions s
                     WHERE s.user_id = $2 AND s.status = 'active' LIMIT 1), 'Free') AS name
  ), limits AS (
    SELECT CASE WHEN name = ANY($3) THEN $4 ELSE $6 END AS rate,
           CASE WHEN name = ANY($3) THEN $5 ELSE $7 END AS burst
    FROM tier
  )
  INSERT INTO rate_limit_buckets AS b (key, rate, burst, tokens, allowed, updated_at)
  SELECT $1, rate, burst, burst - 1, true, clock_timestamp() FROM limits
  ON CONFLICT (key) DO UPDATE SET (tokens, allowed, updated_at) = (
    SELECT CASE WHEN refilled >= 1 THEN refilled - 1 ELSE refilled END, refilled >= 1, clock_timestamp()
    FROM (SELECT least(b.burst, b.tokens + b.rate * extract(epoch FROM clock_timestamp() - b.updated_at)::float8)
                 AS refilled) AS r)
  RETURNING b.allowed INTO taken;
  RETURN taken;
END
$$;
-- Every request rewrites its key's row: room on each page keeps those updates on the page (no index
-- entry per update) until the next vacuum.
ALTER TABLE rate_limit_buckets SET (fillfactor = 50);
