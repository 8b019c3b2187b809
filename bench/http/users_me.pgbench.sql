-- The database work of one GET /api/v1/users/me: the rate limiter's tier query, then the user read,
-- one round trip each. :uid is one user id (pgbench -D uid=...).
SELECT tier FROM subscriptions WHERE user_id = :uid AND status = 'active' LIMIT 1;
SELECT id, email, password_hash, subscription_tier, identity_label, language_preference, created_at, updated_at FROM users WHERE id = :uid ORDER BY id LIMIT 1;
