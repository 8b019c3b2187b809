-- :users "Pro" callers for users_me.sh, kept in the lookup table bench_users (n -> id); running it
-- again adds only what is missing. Ids are derived from n, so every run names the same callers.
SET client_min_messages = warning;
CREATE TABLE IF NOT EXISTS bench_users (n integer PRIMARY KEY, id uuid NOT NULL UNIQUE);
INSERT INTO bench_users (n, id)
  SELECT g, md5('bench-user-' || g)::uuid FROM generate_series(1, :users) g
  ON CONFLICT (n) DO NOTHING;
INSERT INTO users (id, email, subscription_tier, identity_label, language_preference, created_at, updated_at)
  SELECT id, 'bench-' || n || '@example.com', 'Pro', 'bench caller', 'auto', now(), now() FROM bench_users
  ON CONFLICT DO NOTHING;
INSERT INTO subscriptions (user_id, status, tier)
  SELECT b.id, 'active', 'Pro' FROM bench_users b
  WHERE NOT EXISTS (SELECT 1 FROM subscriptions s WHERE s.user_id = b.id);
ANALYZE bench_users;
ANALYZE users;
ANALYZE subscriptions;
