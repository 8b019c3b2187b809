-- Tokens spent on reply generation, per user, UTC day, provider and model. Rows only grow by upserts
-- that add to their counts.
CREATE TABLE generation_usage (
    user_id uuid NOT NULL,
    day date NOT NULL,
    provider text NOT NULL,
    model text NOT NULL,
    calls bigint NOT NULL DEFAULT 0,
    failed_calls bigint NOT NULL DEFAULT 0,
    prompt_tokens bigint NOT NULL DEFAULT 0,
    completion_tokens bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (user_id, day, provider, model)
);
