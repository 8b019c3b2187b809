CREATE TABLE users (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    email text NOT NULL,
    password_hash text,
    subscription_tier text DEFAULT 'Free',
    identity_label text,
    language_preference text DEFAULT 'auto',
    created_at timestamptz,
    updated_at timestamptz,
    CONSTRAINT uni_users_email UNIQUE (email)
);

CREATE TABLE user_product_profiles (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL,
    product_name varchar(255),
    tagline text,
    domain varchar(255),
    key_features jsonb DEFAULT '[]',
    target_users text,
    product_url varchar(500),
    competitors jsonb DEFAULT '[]',
    relevance_keywords jsonb DEFAULT '[]',
    custom_context text,
    default_llm_provider varchar(50),
    default_llm_model varchar(100),
    is_active boolean DEFAULT true,
    created_at timestamptz,
    updated_at timestamptz,
    CONSTRAINT uni_user_product_profiles_user_id UNIQUE (user_id)
);

CREATE TABLE user_custom_strategies (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL,
    strategy_key varchar(100) NOT NULL,
    label varchar(255) NOT NULL,
    icon varchar(10),
    description text,
    prompt_template text,
    few_shot_examples jsonb DEFAULT '[]',
    is_active boolean DEFAULT true,
    sort_order bigint DEFAULT 0,
    created_at timestamptz
);
CREATE UNIQUE INDEX idx_user_strategy_key ON user_custom_strategies (user_id, strategy_key);

CREATE TABLE competitor_monitors (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL,
    brand_name varchar(255) NOT NULL,
    x_handle varchar(255),
    is_active boolean DEFAULT true,
    created_at timestamptz
);
CREATE UNIQUE INDEX idx_user_competitor ON competitor_monitors (user_id, brand_name);

CREATE TABLE tweets (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    x_tweet_id varchar(255) NOT NULL,
    author_id varchar(255),
    author_handle varchar(255),
    content text NOT NULL,
    posted_at timestamptz,
    like_count bigint DEFAULT 0,
    retweet_count bigint DEFAULT 0,
    reply_count bigint DEFAULT 0,
    heat_score double precision DEFAULT 0.0,
    crawl_queue varchar(20) DEFAULT 'normal',
    is_processed boolean DEFAULT false,
    last_crawled_at timestamptz,
    created_at timestamptz
);
CREATE UNIQUE INDEX idx_tweets_x_tweet_id ON tweets (x_tweet_id);
CREATE INDEX idx_tweets_heat_score ON tweets (heat_score);
CREATE INDEX idx_tweets_crawl_queue ON tweets (crawl_queue, last_crawled_at);

CREATE TABLE generated_replies (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL,
    tweet_id uuid NOT NULL,
    strategy_type varchar(100) NOT NULL,
    content text NOT NULL,
    status varchar(50) DEFAULT 'draft',
    language varchar(10) DEFAULT 'en',
    created_at timestamptz
);
CREATE INDEX idx_generated_replies_user_id ON generated_replies (user_id);
CREATE INDEX idx_generated_replies_tweet_id ON generated_replies (tweet_id);

CREATE TABLE reply_performance (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    reply_id uuid NOT NULL,
    user_id uuid NOT NULL,
    like_count_increase bigint DEFAULT 0,
    reply_count_increase bigint DEFAULT 0,
    interaction_rate double precision DEFAULT 0.0,
    check_time timestamptz
);
CREATE INDEX idx_reply_performance_reply_id ON reply_performance (reply_id);
CREATE INDEX idx_reply_performance_user_id ON reply_performance (user_id);

-- Read by the rate limiter to find a user's active tier.
CREATE TABLE subscriptions (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid,
    status text,
    tier text,
    created_at timestamptz DEFAULT now()
);
CREATE INDEX idx_subscriptions_user_id ON subscriptions (user_id);

-- Written by the style extraction of viral replies; user_id is the upsert's conflict target.
CREATE TABLE user_style_profiles (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL,
    tone_preference text,
    created_at timestamptz DEFAULT now(),
    updated_at timestamptz DEFAULT now(),
    CONSTRAINT uni_user_style_profiles_user_id UNIQUE (user_id)
);
