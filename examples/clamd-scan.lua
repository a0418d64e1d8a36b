-- A sample validation policy: have every file scanned by clamd over its own
-- protocol, with no ICAP server in between, and judge the file by the answer.
-- On the same host (a unix socket) clamd reads the file itself through its
-- descriptor; over TCP the file streams to it.
--
-- Settings (environment variables of the validator's process):
--   VALIDATOR_CLAMD_URL     clamd's socket, unix:/path or tcp://host:port,
--                           default unix:/run/clamav/clamd.ctl (Debian's clamd);
--                           several separated by spaces: a set of services that
--                           share the files, each taking over from one that is down
--   VALIDATOR_CLAMD_TIMEOUT seconds for each whole answer of clamd, default 60
--   VALIDATOR_SCAN_MAX_BYTES  the largest file the scanner scans, default 26214400
--                           (25 MiB, clamd's own default StreamMaxLength; its
--                           MaxFileSize is 100M). A larger file is refused
--                           without a scan: clamd passes what is over its
--                           MaxFileSize as OK unless AlertExceedsMax is on. Set
--                           it and clamd's limits to the same value.
--
-- While a file streams to clamd, its progress is reported with the status
-- "validating" and the bytes sent so far. clamd.verdict judges the answer,
-- failing closed: the verdict is "ok" for a clean file ("completed" when the
-- file comes from a package server, which knows only "completed" and
-- "error"), else "error" with the scanner's finding ("infected: <signature>",
-- "blocked by the scanner: <reason>", such as a limit of clamd's that stopped
-- the scan) or the reason the scan failed.

local CLAMD_URL = os.getenv("VALIDATOR_CLAMD_URL") or "unix:/run/clamav/clamd.ctl"
local TIMEOUT = tonumber(os.getenv("VALIDATOR_CLAMD_TIMEOUT") or "60")
local MAX_BYTES_TEXT = os.getenv("VALIDATOR_SCAN_MAX_BYTES") or "26214400"
local MAX_BYTES = tonumber(MAX_BYTES_TEXT)

-- Package-server records carry a PackageId; transfer-server records do not.
local ACCEPTED = env.PackageId and "completed" or "ok"

local clamd = require("clamd")
local lfs = require("lfs")
clamd.TIMEOUT = TIMEOUT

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
-- never the record's Size, which a server may leave out.
if attributes.size == 0 then
  update_status(ACCEPTED, 0)
  return
end

-- A scanner may pass a file over its size limit unscanned and say nothing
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

local result, failure = clamd.scan(file, { url = CLAMD_URL })
file:close()
local verdict, finding = clamd.verdict(result, failure)
if verdict == "clean" then
  kdlog(name .. " is clean")
  update_status(ACCEPTED, attributes.size)
elseif verdict == "infected" then
  update_status("error", attributes.size, "infected: " .. finding)
elseif verdict == "blocked" then
  update_status("error", attributes.size, "blocked by the scanner: " .. finding)
else
  update_status("error", 0, "clamd scan of " .. name .. " failed: " .. finding)
end
-- Keep a line break after a last comment line (the validator appends " end").
