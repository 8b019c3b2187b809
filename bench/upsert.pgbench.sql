-- The tweet upsert as the server sends it, for comparison with bench/upsert_bench.cpp. Texts and
-- times come from -D (pgbench variables are numbers otherwise; -D takes no empty value, so the empty
-- author_id is the one literal); run against the kept scratch database:
--   pgbench -n -M prepared -T 10 -c 1 -f bench/upsert.pgbench.sql -D handle=acme \
--     -D "content=a post seen again by the monitor worker" -D queue=normal -D processed=false \
--     -D "posted=2024-03-01 12:00:00+00" -D "crawled=2024-03-01 13:00:00+00" \
--     -D "created=2024-03-01 13:00:00+00" "$URL"
\set key random(1, 100000)
\set likes random(0, 1000)
\set retweets random(0, 1000)
\set replies random(0, 1000)
\set heat :likes + 2 * :retweets + 3 * :replies
INSERT INTO tweets (x_tweet_id, author_id, author_handle, content, posted_at, like_count, retweet_count, reply_count, heat_score, crawl_queue, is_processed, last_crawled_at, created_at) VALUES (:key, '', :handle, :content, :posted, :likes, :retweets, :replies, :heat, :queue, :processed, :crawled, :created) ON CONFLICT (x_tweet_id) DO UPDATE SET author_handle = EXCLUDED.author_handle, author_id = EXCLUDED.author_id, content = EXCLUDED.content, last_crawled_at = EXCLUDED.last_crawled_at, like_count = EXCLUDED.like_count, posted_at = EXCLUDED.posted_at, reply_count = EXCLUDED.reply_count, retweet_count = EXCLUDED.retweet_count, heat_score = tweets.heat_score + GREATEST(0, EXCLUDED.like_count - tweets.like_count) * 1.0 + GREATEST(0, EXCLUDED.retweet_count - tweets.retweet_count) * 2.0 + GREATEST(0, EXCLUDED.reply_count - tweets.reply_count) * 3.0, crawl_queue = 
				CASE 
					WHEN tweets.heat_score + GREATEST(0, EXCLUDED.like_count - tweets.like_count) * 1.0 + GREATEST(0, EXCLUDED.retweet_count - tweets.retweet_count) * 2.0 + GREATEST(0, EXCLUDED.reply_count - tweets.reply_count) * 3.0 > 50 THEN 'high'
					WHEN EXCLUDED.last_crawled_at - tweets.posted_at > INTERVAL '7 days' THEN 'low'
					ELSE 'normal'
				END
			 RETURNING id;
