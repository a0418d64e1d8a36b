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
--   VALIDATOR_ICAP_TIMEOUT  seconds to wait for each answer, default 60
--
-- The verdict is "ok" for a clean file, or "error" with the scanner's finding,
-- or with the reason the file could not be decrypted or scanned.

local ICAP_URL = os.getenv("VALIDATOR_ICAP_URL") or "icap://127.0.0.1:1344/virus_scan"
local PREVIEW = tonumber(os.getenv("VALIDATOR_ICAP_PREVIEW") or "4096")
local TIMEOUT = tonumber(os.getenv("VALIDATOR_ICAP_TIMEOUT") or "60")

local icap = require("icap")
local unprotect = require("unprotect")
icap.TIMEOUT = TIMEOUT

local name = env.Path:match("[^/]*$")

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
-- An empty plaintext holds nothing to scan (c-icap's virus_scan answers an
-- empty body with the original request rather than "204").
if size == 0 then
  file:close()
  update_status("ok", 0)
  return
end

local request = icap.reqmod(ICAP_URL, file)
request.headers = { allow = 204 }
if PREVIEW and PREVIEW > 0 then request.headers.preview = math.max(PREVIEW, 128) end

local ok, result = icap.request(request)
-- Reading to the end closes the file; a scan that stopped early leaves it open.
file:close()
if not ok then
  update_status("error", 0, "ICAP scan of " .. name .. " failed: " .. tostring(result))
  return
end

if result.status_code == 204 then
  kdlog(name .. " is clean")
  update_status("ok", size)
  return
end

local found = result.icap_headers["x-infection-found"] or result.icap_headers["x-virus-id"]
if found then
  local threat = found:match("Threat=([^;]+)") or found
  update_status("error", size, "infected: " .. threat)
  return
end

if result.http_status_code and result.http_status_code >= 400 then
  update_status("error", size, "refused by the scanner: " .. result.http_status)
  return
end

update_status("error", 0, "unexpected ICAP answer: " .. tostring(result.status))
-- Keep a line break after a last comment line (the validator appends " end").
