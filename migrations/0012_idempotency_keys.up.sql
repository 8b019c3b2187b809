-- Idempotency keys of reply generation: per user, the hash of the request body a key was first used
-- with, and the answer's data once the generation succeeded. A row in state 'running' is a claim held
-- by the server generating; created_at is when it was claimed (retaken claims restart it), and rows
-- are kept for a day.
CREATE TABLE idempotency_keys (
    user_id uuid NOT NULL,
    key text NOT NULL,
    body_hash text NOT NULL,
    state text NOT NULL DEFAULT 'running' CHECK (state IN ('running', 'done')),
    answer text,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, key)
);

-- The purge of expired keys walks the oldest rows first.
CREATE INDEX idempotency_keys_created_at ON idempotency_keys (created_at);
