-- Token buckets shared by every server on this database (RATE_LIMIT_STORE=postgres): one row per
-- key, created with its tier's settings at the key's first request and refilled by the time since
-- updated_at at each one. allowed says whether the last request took a token.
CREATE TABLE rate_limit_buckets (
    key text PRIMARY KEY,
    rate double precision NOT NULL,
    burst integer NOT NULL,
    tokens double precision NOT NULL,
    allowed boolean NOT NULL,
    updated_at timestamptz NOT NULL
);
