-- Streams one file through icap.reqmod/request and prints the wall time and
-- the process's peak memory. Run by icap_bench.sh inside the validator's own
-- Lua state:   script_bench icap_bench.lua <icap url> <file> [preview]
local icap, socket = require('icap'), require('socket')
local url, path, preview = arg[1], arg[2], arg[3]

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
req.headers = {allow = 204, preview = preview and tonumber(preview) or nil}
local t0 = socket.gettime()
local ok, r = icap.request(req)
local seconds = socket.gettime() - t0
print(string.format('%.3f s  %.1f MB/s  %s  (%d progress reports, peak memory %s)', seconds, size / seconds / 1e6,
                    ok and r.status or ('failed: ' .. tostring(r)), reports, peakMemory()))
