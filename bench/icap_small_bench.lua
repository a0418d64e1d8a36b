-- Scans one small file n times through icap.reqmod/request and prints the
-- wall time and the rate in files per second. Run by icap_bench.sh inside the
-- validator's own Lua state:
--   script_bench icap_small_bench.lua <icap url> <file> <n> [close|keep] [CA file]
-- With "close" every request opts out of persistent connections; the CA file
-- is the trust of an icaps:// URL.
local icap, socket, ltn12 = require('icap'), require('socket'), require('ltn12')
local url, path, n, close, cafile = arg[1], arg[2], tonumber(arg[3]), arg[4] == 'close', arg[5]
update_status = update_status or function() end

local failed, lasterr = 0, nil
local t0 = socket.gettime()
for _ = 1, n do
  local f = assert(io.open(path, 'rb'))
  local req = icap.reqmod(url, f)
  req.headers = {allow = 204}
  req.sink = ltn12.sink.null()
  if close then req.keepalive = false end
  if cafile then req.tls = {cafile = cafile} end
  local ok, err = icap.request(req)
  if not ok then failed, lasterr = failed + 1, err end
  if io.type(f) == 'file' then f:close() end
end
local seconds = socket.gettime() - t0
print(string.format('%.3f s  %.1f files/s  (%d files, %d failed%s)', seconds, n / seconds, n, failed,
                    lasterr and ': ' .. tostring(lasterr) or ''))
