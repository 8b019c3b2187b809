-- One HS256 bearer token per seeded caller, signed with :'secret' (pgcrypto's hmac), in bench_users
-- order.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS pgcrypto;
CREATE FUNCTION pg_temp.b64url(b bytea) RETURNS text LANGUAGE sql IMMUTABLE
  AS $$ SELECT translate(rtrim(encode(b, 'base64'), '='), E'+/\n', '-_') $$;
WITH signing AS (
  SELECT n, pg_temp.b64url(convert_to('{"alg":"HS256","typ":"JWT"}', 'UTF8')) || '.' ||
            pg_temp.b64url(convert_to('{"sub":"' || id || '"}', 'UTF8')) AS input
  FROM bench_users WHERE n <= :users)
SELECT input || '.' || pg_temp.b64url(hmac(input, :'secret', 'sha256')) FROM signing ORDER BY n;
