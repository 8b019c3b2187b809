-- POST of a generate body, one bearer token per request taken round-robin from TOKENS_FILE (one token
-- a line), so each caller's rate-limit bucket sees only a trickle. The same body goes to the fake model
-- service in the direct run, which ignores it and carries no token file.
local body = '{"tweet_content":"Shipping a side project this weekend, any tips for the launch?",' ..
             '"strategy":"helpful","identity":"indie developer"}'
local requests = {}

local thread_count = 0
function setup(thread)
  thread:set("offset", thread_count)
  thread_count = thread_count + 1
end

local next_index = 1
function init(args)
  local path = wrk.path
  local file = os.getenv("TOKENS_FILE")
  local headers = { ["Content-Type"] = "application/json" }
  if file and file ~= "" then
    for token in io.lines(file) do
      headers["Authorization"] = "Bearer " .. token
      requests[#requests + 1] = wrk.format("POST", path, headers, body)
    end
  else
    requests[1] = wrk.format("POST", path, headers, body)
  end
  next_index = (offset or 0) * math.floor(#requests / 2) % #requests + 1
end

function request()
  local r = requests[next_index]
  next_index = next_index % #requests + 1
  return r
end
