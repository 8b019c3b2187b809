-- A tweet row made from a recorded reply holds the reply's own text, not the post's: it stays out of
-- the tweet listings until the collector has seen the post, which clears the mark.
ALTER TABLE tweets ADD COLUMN is_placeholder boolean NOT NULL DEFAULT false;

-- Rows made that way before the mark existed: never crawled, and holding the text of a reply
-- recorded against them.
UPDATE tweets SET is_placeholder = true
WHERE last_crawled_at = '0001-01-01 00:00:00+00'
  AND EXISTS (SELECT 1 FROM generated_replies g WHERE g.tweet_id = tweets.id AND g.content = tweets.content);
