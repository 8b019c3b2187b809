-- POST /api/v1/users/register, each request with an e-mail address never used before: RUN_TAG (one
-- per run), the wrk thread and a counter of that thread.
local thread_count = 0
function setup(thread)
  thread:set("thread_id", thread_count)
  thread_count = thread_count + 1
end

local prefix
local counter = 0
local headers = { ["Content-Type"] = "application/json" }
function init(args)
  prefix = os.getenv("RUN_TAG") .. "-" .. (thread_id or 0) .. "-"
end

function request()
  counter = counter + 1
  local body = '{"email":"' .. prefix .. counter .. '@example.com","identity":"bench caller"}'
  return wrk.format("POST", "/api/v1/users/register", headers, body)
end
