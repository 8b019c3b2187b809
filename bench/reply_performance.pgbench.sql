-- The two statements of GET /api/v1/replies/performance for the bench user (see
-- reply_performance_seed.sql), as the server sends them: run prepared, one client, e.g.
--   pgbench -n -M prepared -c 1 -T 10 -D user=5e1f0000-0000-4000-8000-000000000001 \
--     -f bench/reply_performance.pgbench.sql "$DATABASE_URL"
SELECT g.strategy_type, count(*), count(p.reply_id), COALESCE(sum(p.like_count_increase), 0)::bigint, COALESCE(sum(p.reply_count_increase), 0)::bigint, count(*) FILTER (WHERE p.like_count_increase >= 10) FROM generated_replies g LEFT JOIN reply_performance p ON p.reply_id = g.id AND p.user_id = :user WHERE g.user_id = :user AND g.status = 'copied' GROUP BY g.strategy_type ORDER BY g.strategy_type;
SELECT g.id, g.tweet_id, g.strategy_type, g.content, p.like_count_increase, p.reply_count_increase, g.created_at, p.check_time FROM reply_performance p JOIN generated_replies g ON g.id = p.reply_id WHERE p.user_id = :user AND g.user_id = :user AND g.status = 'copied' ORDER BY p.like_count_increase DESC, p.reply_count_increase DESC, p.check_time DESC, g.id LIMIT 5;
