-- Reply analytics read one user's replies and their performance rows from these indexes alone:
-- the per-strategy totals join the first two in reply id order, the best replies are the head of
-- the third.
CREATE INDEX idx_generated_replies_user_reply ON generated_replies (user_id, id) INCLUDE (status, strategy_type);
CREATE INDEX idx_reply_performance_user_reply ON reply_performance (user_id, reply_id)
    INCLUDE (like_count_increase, reply_count_increase);
CREATE INDEX idx_reply_performance_user_rank
    ON reply_performance (user_id, like_count_increase DESC, reply_count_increase DESC, check_time DESC);
