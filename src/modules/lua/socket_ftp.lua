-----------------------------------------------------------------------------
-- socket.ftp: LuaSocket's ftp.lua (loaded by the caller, argument 1), with
-- three adjustments made to its connection objects when the first is opened:
--   * a passive transfer asks for EPSV and, when the server refuses it, for
--     PASV (ftp.lua itself knows EPSV alone);
--   * get and put with `pasv = false` in their table transfer in active mode
--     (PORT: this side listens, the server connects);
--   * the control connection's getsockname names this side (tp.lua's names
--     the server), which active mode binds to.
-----------------------------------------------------------------------------
local ftpchunk = ...
local base = _G
local string = require("string")
local table = require("table")

local _M = ftpchunk()

-- Whether the get or put in hand transfers in active mode.
local active = false

local function adjust(index, tpindex)
    function index:epsv()
        if active then return self:port() end
        self.try(self.tp:command("epsv"))
        local code, reply = self.tp:check("229")
        if not code then
            -- A reply of the server's (not a failure of the connection)
            -- that refuses EPSV: PASV then.
            if string.find(reply or "", "^%d%d%d") then return self:pasv() end
            self.try(nil, reply)
        end
        -- "229 Entering Extended Passive Mode (|||port|)"
        local _, port = string.match(reply, "%((.)%1%1(%d+)%1%)")
        self.try(port, "invalid epsv response")
        self.pasvt = {address = self.tp:getpeername(), port = base.tonumber(port)}
        if self.server then
            self.server:close()
            self.server = nil
        end
        return self.pasvt.address, self.pasvt.port
    end
    function tpindex:getsockname()
        return self.c:getsockname()
    end
end

local adjusted = false
local open = _M.open
function _M.open(...)
    local f = open(...)
    if not adjusted then
        adjust(base.getmetatable(f).__index, base.getmetatable(f.tp).__index)
        adjusted = true
    end
    return f
end

-- get and put: `pasv = false` in a table makes the transfer active.
for _, name in base.ipairs{"get", "put"} do
    local transfer = _M[name]
    _M[name] = function(t, ...)
        local saved = active
        active = base.type(t) == "table" and t.pasv == false
        local results = {base.pcall(transfer, t, ...)}
        active = saved
        if not results[1] then base.error(results[2], 0) end
        return base.unpack(results, 2, table.maxn(results))
    end
end

return _M
