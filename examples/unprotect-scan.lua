-- A sample validation policy for files that the transfer server stores
-- encrypted at rest: open each file with the site's passphrase, stream its
-- plaintext to an ICAP server (a virus scanner or content filter, for example
-- c-icap with its virus_scan service) and judge the file by the answer. The
-- plaintext never touches the disk.
--
-- Settings (environment variables of the validator's process):
--   VALIDATOR_UNPROTECT_PASSPHRASE_FILE  a file whose first line is the passphrase
--   VALIDATOR_UNPROTECT_PASSPHRASE       the passphrase itself (when no file is named)
--   VALIDATOR_ICAP_URL      the scanning service, default icap://127.0.0.1:1344/virus_scan
--   VALIDATOR_ICAP_PREVIEW  bytes sent first as the preview, default 4096 (0: no
--                           preview; a decrypting file reads at least 128 bytes at a time)
--   VALIDATOR_ICAP_TIMEOUT  seconds for each whole answer of the scanner, default 60
--   VALIDATOR_SCAN_MAX_BYTES  the largest plaintext the scanner scans, default 5242880
--                           (5 MiB, c-icap's own default MaxObjectSize). A larger file is
--                           refused without a scan: scanners pass what is over their limit
--                           unscanned, as clean. Set it and the scanner's limit to the same value.
--
-- The verdict (icap.verdict, failing closed) is "ok" for a clean file, or
-- "error" with the scanner's finding, or with the reason the file could not
-- be decrypted or scanned.

local ICAP_URL = os.getenv("VALIDATOR_ICAP_URL") or "icap://127.0.0.1:1344/virus_scan"
local PREVIEW = tonumber(os.getenv("VALIDATOR_ICAP_PREVIEW") or "4096")
local TIMEOUT = tonumber(os.getenv("VALIDATOR_ICAP_TIMEOUT") or "60")
local MAX_BYTES_TEXT = os.getenv("VALIDATOR_SCAN_MAX_BYTES") or "5242880"
local MAX_BYTES = tonumber(MAX_BYTES_TEXT)

local icap = require("icap")
local ltn12 = require("ltn12")
local unprotect = require("unprotect")
icap.TIMEOUT = TIMEOUT

local name = env.Path:match("[^/]*$")

if not MAX_BYTES then
  update_status("error", 0, "VALIDATOR_SCAN_MAX_BYTES is not a number of bytes: " .. MAX_BYTES_TEXT)
  return
end

local function passphrase()
  local path = os.getenv("VALIDATOR_UNPROTECT_PASSPHRASE_FILE")
  if path and path ~= "" then
    local f = io.open(path, "rb")
    if not f then return nil end
    local line = f:read("*l")
    f:close()
    return line
  end
  return os.getenv("VALIDATOR_UNPROTECT_PASSPHRASE")
end

local pass = passphrase()
if not pass or pass == "" then
  update_status("error", 0, "no passphrase configured for protected files")
  return
end

local file, err = unprotect.open(env.Path, pass)
if not file then
  update_status("error", 0, "cannot decrypt " .. name .. ": " .. tostring(err))
  return
end

local size = file:size()
-- An empty plaintext holds nothing to scan (scanned, it would go out as a
-- zero-length body; c-icap's virus_scan sends that back unmodified: clean).
if size == 0 then
  file:close()
  update_status("ok", 0)
  return
end

-- A scanner passes a file over its size limit unscanned and says nothing
-- of it in its answer: such a file is refused, never scanned.
if size > MAX_BYTES then
  file:close()
  update_status("error", 0, name .. " is larger than the scanner scans (" .. size .. " bytes > "
    .. MAX_BYTES .. "): raise the scanner's limit and VALIDATOR_SCAN_MAX_BYTES together")
  return
end

local request = icap.reqmod(ICAP_URL, file)
request.headers = { allow = 204 }
request.sink = ltn12.sink.null()
if PREVIEW and PREVIEW > 0 then request.headers.preview = math.max(PREVIEW, 128) end

local ok, result = icap.request(request)
-- Reading to the end closes the file; a scan that stopped early leaves it open.
file:close()
local verdict, finding = icap.verdict(ok and result, not ok and result)
if verdict == "clean" then
  kdlog(name .. " is clean")
  update_status("ok", size)
elseif verdict == "infected" then
  update_status("error", size, "infected: " .. finding)
elseif verdict == "blocked" then
  update_status("error", size, "blocked by the scanner: " .. finding)
else
  update_status("error", 0, "ICAP scan of " .. name .. " failed: " .. finding)
end
-- Keep a line break after a last comment line (the validator appends " end").
