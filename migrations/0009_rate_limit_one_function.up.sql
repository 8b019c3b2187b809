-- The shared rate limit in one function, the one statement of every path, prepared or not: its
-- statements are planned once per database connection, so a pooler that cannot hold prepared
-- statements does not make each call plan them. The refill is written once, in the update.
-- The tier ($2's active subscription, 'Free' without one, as for an address key) gives the bucket of
-- key $1 its rate and burst: $4 and $5 for a tier listed in $3, $6 and $7 for any other. The time since
-- the last request refills at the bucket's old rate up to its old burst, then the count is capped at
-- the new burst, and a token is taken when there is one. A refusal only records the refill, which
-- gives the same count later as leaving the bucket alone. The row lock serialises requests of one key.
-- A key without a bucket gets a row holding unbounded tokens, which the update caps at its tier's
-- burst: a full bucket, less the token taken. When another server inserts the key at the same moment,
-- the insert waits for it and the update then takes its row.
CREATE OR REPLACE FUNCTION take_rate_limit_token(text, uuid, text[], float8, int, float8, int) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
  taken boolean;
BEGIN
  LOOP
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
    INSERT INTO rate_limit_buckets (key, rate, burst, tokens, allowed, updated_at)
    VALUES ($1, 0, 2147483647, 'Infinity', false, clock_timestamp())
    ON CONFLICT (key) DO NOTHING;
  END LOOP;
END
$$;

-- Migration 6's upsert for a key's first request, which repeated the refill: the loop above does
-- its work.
DROP FUNCTION upsert_rate_limit_bucket(text, uuid, text[], float8, int, float8, int);
