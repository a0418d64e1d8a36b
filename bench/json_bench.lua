-- Encodes and decodes the same data with a JSON module and prints the
-- throughput. Run by json_bench.sh: once with our module (inside the
-- validator's own Lua state) and once with lua-cjson (in plain lua5.1).
--
--   lua5.1 json_bench.lua cjson      build/bench/script_bench json_bench.lua json
local name = (arg and arg[1]) or "json"
local json = require(name)
local encode, decode = json.encode, json.decode

-- A file record of about twenty fields with nested lists and objects.
local function record(i)
  return {
    id = i,
    uuid = string.format("%08x-1234-4abc-8def-%012d", i, i),
    path = "/incoming/site-" .. i % 17 .. "/file-" .. i .. ".bin",
    size = 1048576 + i,
    bytes_written = 1048576 + i,
    elapsed = 1234.5 + i / 8,
    status = "to_be_validated",
    new_file = i % 2 == 0,
    server = "transfer-east-" .. i % 3,
    session = "sess-" .. i,
    error_code = 0,
    description = "line one\nline \"two\" \\ tab\t",
    tags = {"scan", "icap", "priority-" .. i % 5},
    checksums = {md5 = "d41d8cd98f00b204e9800998ecf8427e", sha256 = string.rep("ab", 32)},
    offsets = {0, 4096, 8192, 16384, 32768},
    owner = {name = "user" .. i, uid = 1000 + i, groups = {"staff", "sftp"}},
    history = {{at = 1700000000 + i, status = "received"}, {at = 1700000100 + i, status = "queued"}},
    ratio = 0.125 * i,
    local_id = i * 3,
    retries = i % 4,
  }
end

local one = record(42)
local many = {}
for i = 1, 10000 do many[i] = record(i) end
local oneText = assert(encode(one))
local manyText = assert(encode(many))

-- Runs f repeatedly for at least `seconds` of CPU time; returns calls per second.
local function rate(f, seconds)
  local n, calls = 1, 0
  local start = os.clock()
  while true do
    for _ = 1, n do f() end
    calls = calls + n
    local spent = os.clock() - start
    if spent >= seconds then return calls / spent end
    n = n * 2
  end
end

local function report(what, perSecond, bytes)
  print(string.format("%-16s %12.1f ops/s %10.1f MB/s", what, perSecond, perSecond * bytes / 1e6))
end

report("encode record", rate(function() encode(one) end, 1), #oneText)
report("decode record", rate(function() decode(oneText) end, 1), #oneText)
report("encode list", rate(function() encode(many) end, 2), #manyText)
report("decode list", rate(function() decode(manyText) end, 2), #manyText)
