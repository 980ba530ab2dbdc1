-- Nine GETs for one POST of 100 B, on random keys of the loaded 10,000.
local token = os.getenv("MC_TOKEN") or ""
local headers = {}
if token ~= "" then headers["Authorization"] = "Bearer " .. token end
local value = string.rep("v", 100)
math.randomseed(os.time())
request = function()
  local key = "/?key=k" .. math.random(0, 9999)
  if math.random(1, 10) == 1 then return wrk.format("POST", key, headers, value) end
  return wrk.format("GET", key, headers)
end
