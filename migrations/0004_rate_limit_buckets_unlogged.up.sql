-- Buckets are rewritten at every request; waiting for each write to reach the write-ahead log
-- would make the shared rate limit cost most of a request. A crash of the database empties the
-- table, which gives every key a full bucket again: an acceptable loss for a rate limit.
ALTER TABLE rate_limit_buckets SET UNLOGGED;
