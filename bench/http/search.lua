-- GET /api/v1/tweets/search?keyword=<KEYWORD_LENGTH random letters> for TOKENS_FILE's callers
-- round-robin: a fresh keyword per request, so no plan or page is helped by the one before.
local requests = {}
local tokens = {}
local next_index = 1
local length = tonumber(os.getenv("KEYWORD_LENGTH") or "256")

function init(args)
  for token in io.lines(os.getenv("TOKENS_FILE")) do
    tokens[#tokens + 1] = "Bearer " .. token
  end
  math.randomseed(os.time() + #tokens)
end

local letters = "abcdefghijklmnopqrstuvwxyz"
local function keyword()
  local out = {}
  for i = 1, length do
    local k = math.random(1, #letters)
    out[i] = letters:sub(k, k)
  end
  return table.concat(out)
end

function request()
  local auth = tokens[next_index]
  next_index = next_index % #tokens + 1
  return wrk.format("GET", "/api/v1/tweets/search?keyword=" .. keyword(), { Authorization = auth })
end
