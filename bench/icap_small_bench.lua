-- Scans one small file n times through icap.reqmod/request and prints the
-- wall time and the rate in files per second. Run by icap_bench.sh inside the
-- validator's own Lua state:
--   script_bench icap_small_bench.lua <icap url> <file> <n> [close]
-- With "close" every request opts out of persistent connections.
local icap, socket, ltn12 = require('icap'), require('socket'), require('ltn12')
local url, path, n, close = arg[1], arg[2], tonumber(arg[3]), arg[4] == 'close'
update_status = update_status or function() end

local failed = 0
local t0 = socket.gettime()
for _ = 1, n do
  local f = assert(io.open(path, 'rb'))
  local req = icap.reqmod(url, f)
  req.headers = {allow = 204}
  req.sink = ltn12.sink.null()
  if close then req.keepalive = false end
  local ok = icap.request(req)
  if not ok then failed = failed + 1 end
  if io.type(f) == 'file' then f:close() end
end
local seconds = socket.gettime() - t0
print(string.format('%.3f s  %.1f files/s  (%d files, %d failed)', seconds, n / seconds, n, failed))
