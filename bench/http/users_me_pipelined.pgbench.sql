-- The database work of one GET /api/v1/users/me as the server sends it: the user read travels with
-- the rate limiter's tier query, one pipeline and one round trip for both. :uid is one user id.
\startpipeline
SELECT tier FROM subscriptions WHERE user_id = :uid AND status = 'active' LIMIT 1;
SELECT id, email, password_hash, subscription_tier, identity_label, language_preference, created_at, updated_at FROM users WHERE id = :uid ORDER BY id LIMIT 1;
\endpipeline
