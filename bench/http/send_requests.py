"""Sends COUNT requests of one kind, one after another on one keep-alive connection, and checks each
answer's status: python3 send_requests.py PORT KIND COUNT [TOKENS_FILE]. KIND: health, users_me (one
caller after another from TOKENS_FILE, one token a line, so no bucket runs dry), register."""
import http.client
import sys
import uuid

port, kind, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
tokens = open(sys.argv[4]).read().split() if kind == "users_me" else [""]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
run = uuid.uuid4().hex[:8]
for i in range(count):
    if kind == "health":
        conn.request("GET", "/health")
    elif kind == "users_me":
        conn.request("GET", "/api/v1/users/me", headers={"Authorization": "Bearer " + tokens[i % len(tokens)]})
    else:
        body = '{"email":"a-%s-%d@example.com","identity":"bench caller"}' % (run, i)
        conn.request("POST", "/api/v1/users/register", body=body, headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    response.read()
    if response.status != 200:
        sys.exit("%s answered %d" % (kind, response.status))
