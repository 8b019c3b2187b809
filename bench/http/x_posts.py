#!/usr/bin/env python3
"""Writes an X API v2 posts answer (a timeline or search page): COUNT posts by one author, ids from
FIRST_ID down, with the fields the collector asks for. Usage: x_posts.py FIRST_ID AUTHOR_ID USERNAME COUNT"""
import json
import sys

first, author_id, username, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
data = [
    {
        "id": str(first - i),
        "text": f"Post {i} of @{username}: shipping the new release today, feedback welcome &amp; thanks",
        "created_at": f"2026-12-30T10:{i % 60:02d}:00.000Z",
        "author_id": author_id,
        "conversation_id": str(first - i),
        "public_metrics": {"like_count": 10 + i, "retweet_count": i, "reply_count": i % 5, "quote_count": 0},
    }
    for i in range(count)
]
doc = {
    "data": data,
    "includes": {"users": [{"id": author_id, "name": username, "username": username}]},
    "meta": {"result_count": count, "newest_id": data[0]["id"], "oldest_id": data[-1]["id"]},
}
json.dump(doc, sys.stdout, separators=(",", ":"))
