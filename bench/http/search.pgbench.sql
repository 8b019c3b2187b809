-- The statement a search with a 256-character keyword costs the database (search_health.sh's
-- control run without the server): a fresh keyword per transaction.
\set r random(1, 1000000000)
SELECT id FROM tweets WHERE content ILIKE '%' || substr(repeat(md5(:r::text), 8), 1, 256) || '%'
  ORDER BY heat_score DESC, posted_at DESC LIMIT 50;
