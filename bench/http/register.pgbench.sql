-- The database work of one POST /api/v1/users/register: the insert of a new user with an address never
-- used before (:run, set per run with -D run=..., the client and a counter of the client's; -D i=0).
\set i :i + 1
INSERT INTO users (email, password_hash, subscription_tier, identity_label, language_preference, created_at, updated_at) VALUES ('p' || :run::text || '-' || :client_id::text || '-' || :i::text || '@example.com', '', 'Free', 'bench caller', 'auto', now(), now()) RETURNING id;
