-- A sample validation policy: refuse files that are too large or whose type
-- is not accepted, read every other file once, and accept it.
--
-- The validator runs this file once per file, as the body of a function, so
-- `return` ends the run for the current file. The file's record is the global
-- table env (env.Path, env.Size, env.FileId, env.SessionUuid, env.ServerName,
-- ...). The verdict goes back with
--
--   update_status(status, bytes_processed [, description])
--
-- where the status "error" (exactly) is a failure that carries the
-- description, and any other word is passed on as it is. kdlog(message)
-- writes to the validator's log, tagged with the current file.

local MAX_SIZE = 100 * 1024 * 1024  -- bytes

local REFUSED_TYPES = {
  bat = true, cmd = true, com = true, exe = true, js = true,
  msi = true, ps1 = true, scr = true, vbs = true,
}

local name = env.Path:match("[^/]*$")
local extension = (name:match("%.([^.]+)$") or ""):lower()

if env.Size > MAX_SIZE then
  update_status("error", 0, string.format("%s has %d bytes, more than the %d allowed", name, env.Size, MAX_SIZE))
  return
end

if REFUSED_TYPES[extension] then
  update_status("error", 0, "files of type ." .. extension .. " are not accepted")
  return
end

-- Read the whole file: it must be there and readable, and the bytes read are
-- what this policy processed.
local file, err = io.open(env.Path, "rb")
if not file then
  update_status("error", 0, "cannot read " .. name .. ": " .. tostring(err))
  return
end
local processed = 0
while true do
  local block = file:read(65536)
  if not block then break end
  processed = processed + #block
end
file:close()

kdlog(string.format("%s accepted after reading %d bytes", name, processed))
-- A package server knows only "completed" and "error"; its records carry a
-- PackageId.
update_status(env.PackageId and "completed" or "ok", processed)
-- Keep a line break after a last comment line: the validator appends " end"
-- to the script, and without the break that would become part of the comment.
