-- A sample validation policy that keeps a record of its verdicts in a SQLite
-- database, for reports and audits: every file judged gets a row saying when,
-- where it came from, its size, the verdict and the reason.
--
-- Settings (environment variables of the validator's process):
--   VALIDATOR_VERDICTS_DB  the database file, default /var/lib/kedra/verdicts.db;
--                          made with its table when missing (its directory
--                          must exist and be writable by the validator)
--   VALIDATOR_MAX_SIZE     the largest file accepted, in bytes, default 104857600
--
-- The verdict: "error" for a file that cannot be read, is empty or is larger
-- than VALIDATOR_MAX_SIZE, else "ok" ("completed" for a package server, which
-- knows only "completed" and "error"). A verdict that cannot be recorded is
-- reported all the same, and the failure is logged.
--
-- The table, and a look at it:
--   CREATE TABLE verdicts (judged_at INTEGER, server TEXT, file_id TEXT,
--                          path TEXT, size INTEGER, status TEXT, reason TEXT)
--   sqlite3 /var/lib/kedra/verdicts.db \
--     "SELECT datetime(judged_at, 'unixepoch'), path, status, reason FROM verdicts"

local DB_PATH = os.getenv("VALIDATOR_VERDICTS_DB") or "/var/lib/kedra/verdicts.db"
local MAX_SIZE = tonumber(os.getenv("VALIDATOR_MAX_SIZE") or "") or 100 * 1024 * 1024

-- The database of this script worker. Globals stay from one file to the next
-- of the same worker, so it is opened at the first file and kept; each worker
-- has its own connection, and a writer waits up to 10 s for another.
local function database()
  if verdicts_db then return verdicts_db end
  local db = require("sqlite3").new()
  db:set_timeout(10000)
  local ok, err = db:open(DB_PATH, {mode = "rwc"})
  if ok then
    -- The file is opened by the first query.
    ok, err = db:query([[CREATE TABLE IF NOT EXISTS verdicts (judged_at INTEGER, server TEXT,
      file_id TEXT, path TEXT, size INTEGER, status TEXT, reason TEXT)]])
  end
  if not ok then
    db:close()
    return nil, err
  end
  verdicts_db = db
  return db
end

local function record(status, size, reason)
  local db, err = database()
  if not db then return nil, err end
  -- The values are bound to the placeholders, never spliced into the text.
  return db:query("INSERT INTO verdicts (judged_at, server, file_id, path, size, status, reason)"
    .. " VALUES (?, ?, ?, ?, ?, ?, ?)",
    os.time(), env.ServerName or env.PackageId, env.FileId, env.Path, size, status, reason)
end

local name = env.Path:match("[^/]*$")
local status, reason, size = "ok", nil, 0
local file, err = io.open(env.Path, "rb")
if not file then
  status, reason = "error", "cannot read " .. name .. ": " .. tostring(err)
else
  size = file:seek("end") or 0
  file:close()
  if size == 0 then
    status, reason = "error", name .. " is empty"
  elseif size > MAX_SIZE then
    status, reason = "error", string.format("%s has %d bytes, more than the %d allowed", name, size, MAX_SIZE)
  end
end
if status == "ok" and env.PackageId then status = "completed" end

local recorded, failure = record(status, size, reason)
if not recorded then kdlog("verdict not recorded in " .. DB_PATH .. ": " .. tostring(failure)) end
update_status(status, size, reason)
