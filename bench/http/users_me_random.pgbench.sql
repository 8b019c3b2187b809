-- As users_me.pgbench.sql, for a random one of the :users seeded callers per transaction: pgbench
-- variables are numbers, so the id comes from the lookup table bench_users first (one more
-- statement per transaction than the server runs).
\set n random(1, :users)
SELECT id AS uid FROM bench_users WHERE n = :n \gset
SELECT tier FROM subscriptions WHERE user_id = :uid AND status = 'active' LIMIT 1;
SELECT id, email, password_hash, subscription_tier, identity_label, language_preference, created_at, updated_at FROM users WHERE id = :uid ORDER BY id LIMIT 1;
