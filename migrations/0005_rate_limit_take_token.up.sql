-- The shared rate limit's statement, kept in the database: a pooler that cannot hold prepared
-- statements would otherwise make the server parse and plan this upsert at every request, while the
-- function's statement is planned once per database connection.
-- The tier ($2's active subscription, 'Free' without one), then the bucket of key $1: created full
-- less one token, or refilled for the time since its last request and a token taken when there is
-- one. A refusal only records the refill, which gives the same count later as leaving the bucket
-- alone. The row lock serialises requests of one key. $3 lists the paid tiers, whose rate and burst
-- are $4 and $5; every other tier has $6 and $7.
CREATE FUNCTION take_rate_limit_token(text, uuid, text[], float8, int, float8, int) RETURNS boolean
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
  ON CONFLICT (key) DO UPDATE SET (tokens, allowed, updated_at) = (
    SELECT CASE WHEN refilled >= 1 THEN refilled - 1 ELSE refilled END, refilled >= 1, clock_timestamp()
    FROM (SELECT least(b.burst, b.tokens + b.rate * extract(epoch FROM clock_timestamp() - b.updated_at)::float8)
                 AS refilled) AS r)
  RETURNING b.allowed INTO taken;
  RETURN taken;
END
$$;
