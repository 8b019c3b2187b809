-- A reply is examined once: its one performance row is kept unique, so that two servers checking the
-- same reply at once leave one row (the second insert is ignored). Rows stored twice before this keep
-- the earliest check.
DELETE FROM reply_performance
WHERE id IN (
    SELECT id FROM (
        SELECT id, row_number() OVER (PARTITION BY reply_id ORDER BY check_time NULLS LAST, id) AS n
        FROM reply_performance
    ) ranked
    WHERE n > 1
);
DROP INDEX IF EXISTS idx_reply_performance_reply_id;
CREATE UNIQUE INDEX idx_reply_performance_reply_id ON reply_performance (reply_id);
