-- A sample validation policy: have every file scanned by an ICAP server (a
-- virus scanner or content filter, for example c-icap with its virus_scan
-- service) and judge the file by the answer.
--
-- Settings (environment variables of the validator's process):
--   VALIDATOR_ICAP_URL      the scanning service, default icap://127.0.0.1:1344/virus_scan
--   VALIDATOR_ICAP_PREVIEW  bytes sent first as the preview, default 4096 (0: no preview)
--   VALIDATOR_ICAP_TIMEOUT  seconds for each whole answer of the scanner, default 60
--   VALIDATOR_SCAN_MAX_BYTES  the largest file the scanner scans, default 5242880 (5 MiB,
--                           c-icap's own default MaxObjectSize). A larger file is refused
--                           without a scan: scanners pass what is over their limit unscanned,
--                           as clean. Set it and the scanner's limit to the same value.
--
-- While the file streams to the scanner, its progress is reported with the
-- status "validating" and the bytes sent so far. icap.verdict judges the
-- answer, failing closed: the verdict is "ok" for a clean file ("completed"
-- when the file comes from a package server, which knows only "completed" and
-- "error"), else "error" with the scanner's finding ("infected: <threat>",
-- "blocked by the scanner: <reason>") or the reason the scan failed.

local ICAP_URL = os.getenv("VALIDATOR_ICAP_URL") or "icap://127.0.0.1:1344/virus_scan"
local PREVIEW = tonumber(os.getenv("VALIDATOR_ICAP_PREVIEW") or "4096")
local TIMEOUT = tonumber(os.getenv("VALIDATOR_ICAP_TIMEOUT") or "60")
local MAX_BYTES_TEXT = os.getenv("VALIDATOR_SCAN_MAX_BYTES") or "5242880"
local MAX_BYTES = tonumber(MAX_BYTES_TEXT)

-- Package-server records carry a PackageId; transfer-server records do not.
local ACCEPTED = env.PackageId and "completed" or "ok"

local icap = require("icap")
local lfs = require("lfs")
local ltn12 = require("ltn12")
icap.TIMEOUT = TIMEOUT

local name = env.Path:match("[^/]*$")

if not MAX_BYTES then
  update_status("error", 0, "VALIDATOR_SCAN_MAX_BYTES is not a number of bytes: " .. MAX_BYTES_TEXT)
  return
end

-- Fail closed: whatever this policy cannot judge is refused, never passed.
-- Only a regular file is scanned. A link, a device or a pipe is refused:
-- a link to /dev/zero would stream without end, and a link can point
-- anywhere. The link itself is examined, not what it points to.
local attributes, why = lfs.symlinkattributes(env.Path)
if not attributes then
  update_status("error", 0, "cannot examine " .. name .. ": " .. tostring(why))
  return
end
if attributes.mode ~= "file" then
  update_status("error", 0, name .. " is not a regular file (" .. tostring(attributes.mode) .. ")")
  return
end

-- An empty file holds nothing to scan. Its emptiness is the file's own,
-- never the record's Size, which a server may leave out. (Scanned, it would
-- go out as a zero-length body; c-icap's virus_scan sends such a request
-- back unmodified, which icap.verdict judges clean.)
if attributes.size == 0 then
  update_status(ACCEPTED, 0)
  return
end

-- A scanner passes a file over its size limit unscanned and says nothing
-- of it in its answer: such a file is refused, never scanned.
if attributes.size > MAX_BYTES then
  update_status("error", 0, name .. " is larger than the scanner scans (" .. attributes.size .. " bytes > "
    .. MAX_BYTES .. "): raise the scanner's limit and VALIDATOR_SCAN_MAX_BYTES together")
  return
end

local file, err = io.open(env.Path, "rb")
if not file then
  update_status("error", 0, "cannot read " .. name .. ": " .. tostring(err))
  return
end

local request = icap.reqmod(ICAP_URL, file)
-- "Allow: 204" lets the scanner answer "204 No Content" for a clean file
-- instead of sending the whole request back. A scanner that sends it back
-- anyway (c-icap's virus_scan does after a preview) is judged by the digest
-- the client keeps; the body that comes back is not kept.
request.headers = { allow = 204 }
request.sink = ltn12.sink.null()
if PREVIEW and PREVIEW > 0 then request.headers.preview = PREVIEW end

local ok, result = icap.request(request)
local verdict, finding = icap.verdict(ok and result, not ok and result)
if verdict == "clean" then
  kdlog(name .. " is clean")
  update_status(ACCEPTED, attributes.size)
elseif verdict == "infected" then
  update_status("error", attributes.size, "infected: " .. finding)
elseif verdict == "blocked" then
  update_status("error", attributes.size, "blocked by the scanner: " .. finding)
else
  update_status("error", 0, "ICAP scan of " .. name .. " failed: " .. finding)
end
-- Keep a line break after a last comment line (the validator appends " end").
