-- Seeds the reply analytics benchmark: :replies copied replies of one user, the bench user, spread
-- over six strategies, four in five of them examined with like and reply increases; and :others
-- replies of 1,000 other users beside them, examined alike. Reruns start afresh.
--   psql "$DATABASE_URL" -v replies=100000 -v others=900000 -f bench/reply_performance_seed.sql
\set bench_user '''5e1f0000-0000-4000-8000-000000000001'''
DELETE FROM reply_performance;
DELETE FROM generated_replies;

INSERT INTO generated_replies (id, user_id, tweet_id, strategy_type, content, status, created_at)
SELECT gen_random_uuid(),
       CASE WHEN n <= :replies THEN :bench_user::uuid
            ELSE ('5e1f0000-0000-4000-9000-' || lpad((n % 1000)::text, 12, '0'))::uuid END,
       gen_random_uuid(),
       (ARRAY['Contrarian', 'Analytical', 'Supportive', 'Data-driven', 'Founder''s Experience', 'Quote Tweet'])[1 + n % 6],
       'reply number ' || n || ' with some text of the length replies have',
       'copied',
       now() - (n || ' minutes')::interval
FROM generate_series(1, :replies + :others) AS n;

INSERT INTO reply_performance (reply_id, user_id, like_count_increase, reply_count_increase, check_time)
SELECT id, user_id, (abs(hashtext(id::text)) % 40), (abs(hashtext(content)) % 7), created_at + interval '1 day'
FROM generated_replies
WHERE abs(hashtext(id::text)) % 5 <> 0;

ANALYZE generated_replies;
ANALYZE reply_performance;
