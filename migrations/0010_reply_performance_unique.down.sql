-- Back to a plain index on reply_id; rows removed as duplicates stay removed.
DROP INDEX IF EXISTS idx_reply_performance_reply_id;
CREATE INDEX idx_reply_performance_reply_id ON reply_performance (reply_id);
