-- Back to migration 8's two functions: the update first, the upsert for a key without a bucket.
CREATE OR REPLACE FUNCTION upsert_rate_limit_bucket(text, uuid, text[], float8, int, float8, int) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
  taken boolean;
BEGIN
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
  ON CONFLICT (key) DO UPDATE SET (rate, burst, tokens, allowed, updated_at) = (
    SELECT EXCLUDED.rate, EXCLUDED.burst, CASE WHEN refilled >= 1 THEN refilled - 1 ELSE refilled END,
           refilled >= 1, clock_timestamp()
    FROM (SELECT least(EXCLUDED.burst, b.burst,
                       b.tokens + b.rate * extract(epoch FROM clock_timestamp() - b.updated_at)::float8)
                 AS refilled) AS r)
  RETURNING b.allowed INTO taken;
  RETURN taken;
END
$$;

CREATE OR REPLACE FUNCTION take_rate_limit_token(text, uuid, text[], float8, int, float8, int) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
  taken boolean;
BEGIN
  WITH tier AS (
    SELECT COALESCE((SELECT NULLIF(s.tier, '') FROM subscriptions s
                     WHERE s.user_id = $2 AND s.status = 'active' LIMIT 1), 'Free') AS name
  ), limits AS (
    SELECT CASE WHEN name = ANY($3) THEN $4 ELSE $6 END AS rate,
           CASE WHEN name = ANY($3) THEN $5 ELSE $7 END AS burst
    FROM tier
  )
  UPDATE rate_limit_buckets AS b SET (rate, burst, tokens, allowed, updated_at) = (
    SELECT l.rate, l.burst, CASE WHEN refilled >= 1 THEN refilled - 1 ELSE refilled END, refilled >= 1,
           clock_timestamp()
    FROM limits AS l,
         LATERAL (SELECT least(l.burst, b.burst,
                               b.tokens + b.rate * extract(epoch FROM clock_timestamp() - b.updated_at)::float8)
                  AS refilled) AS r)
  WHERE b.key = $1
  RETURNING b.allowed INTO taken;
  IF FOUND THEN
    RETURN taken;
  END IF;
  RETURN upsert_rate_limit_bucket($1, $2, $3, $4, $5, $6, $7);
END
$$;
