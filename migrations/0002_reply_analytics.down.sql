DROP INDEX IF EXISTS idx_reply_performance_user_rank;
DROP INDEX IF EXISTS idx_reply_performance_user_reply;
DROP INDEX IF EXISTS idx_generated_replies_user_reply;
