-- GET /api/v1/users/me for many callers. TOKENS_FILE holds one bearer token per line; every wrk thread
-- walks the whole list round-robin from its own starting point, so consecutive requests name
-- different callers and each caller's rate-limit bucket sees only a trickle.
local requests = {}

local thread_count = 0
function setup(thread)
  thread:set("offset", thread_count)
  thread_count = thread_count + 1
end

local next_index = 1
function init(args)
  for token in io.lines(os.getenv("TOKENS_FILE")) do
    requests[#requests + 1] = wrk.format("GET", "/api/v1/users/me", { Authorization = "Bearer " .. token })
  end
  next_index = (offset or 0) * math.floor(#requests / 2) % #requests + 1
end

function request()
  local r = requests[next_index]
  next_index = next_index % #requests + 1
  return r
end
