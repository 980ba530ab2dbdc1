-- Random keys of the loaded 10,000 with the bearer header (MC_TOKEN; none when empty).
local token = os.getenv("MC_TOKEN") or ""
local headers = {}
if token ~= "" then headers["Authorization"] = "Bearer " .. token end
math.randomseed(os.time())
request = function()
  return wrk.format("GET", "/?key=k" .. math.random(0, 9999), headers)
end
