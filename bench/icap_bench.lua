-- Streams one file through icap.reqmod/request and prints the wall time and
-- the process's peak memory. Run by icap_bench.sh inside the validator's own
-- Lua state:   script_bench icap_bench.lua <icap url> <file> [preview] [strings]
-- With "strings" the body goes through Lua strings, as the body of a source
-- of the script's own would (a pump step of the script's forces that path).
local icap, socket, ltn12 = require('icap'), require('socket'), require('ltn12')
local url, path, preview, strings = arg[1], arg[2], arg[3], arg[4] == 'strings'

-- A worker would send each progress report on; here they are counted.
local reports = 0
update_status = update_status or function() reports = reports + 1 end

local function peakMemory()
  local f = io.open('/proc/self/status')
  if not f then return '?' end
  local text = f:read('*a')
  f:close()
  return text:match('VmHWM:%s*(%d+ %a+)') or '?'
end

local f = assert(io.open(path, 'rb'))
local size = f:seek('end')
f:seek('set', 0)
local req = icap.reqmod(url, f)
req.headers = {allow = 204, preview = tonumber(preview)}
if strings then req.httpreq.step = ltn12.pump.step end
local t0 = socket.gettime()
local ok, r = icap.request(req)
local seconds = socket.gettime() - t0
print(string.format('%.3f s  %.1f MB/s  %s  (%d progress reports, peak memory %s)', seconds, size / seconds / 1e6,
                    ok and r.status or ('failed: ' .. tostring(r)), reports, peakMemory()))
