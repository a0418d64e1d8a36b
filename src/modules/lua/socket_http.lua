-----------------------------------------------------------------------------
-- socket.http: the string form of request goes to the daemon's own HTTP
-- client (body, headers, code; failures raised); the table form is
-- LuaSocket's http.lua, run here over socket.core, with https:// put over
-- the TLS of socket.core (the peer's certificate verified).
--
-- Arguments: the string-form request function, the loaded http.lua chunk
-- and starttls(sock, host, cafile, certificate, key) -> true | nil, message.
-----------------------------------------------------------------------------
local stringrequest, httpchunk, starttls = ...
local base = _G
local string = require("string")
local table = require("table")
local socket = require("socket")

-- http.lua puts its chunked source and sink into socket.sourcet and
-- socket.sinkt and sets socket.http. It gets a view of the socket table
-- that takes those for itself, so that the entries of the same names that
-- the ICAP module installs are neither replaced nor used by it.
local view = base.setmetatable({
    sourcet = base.setmetatable({}, {__index = socket.sourcet}),
    sinkt = base.setmetatable({}, {__index = socket.sinkt}),
}, {__index = socket})
view.source = socket.choose(view.sourcet)
view.sink = socket.choose(view.sinkt)
base.setfenv(httpchunk, base.setmetatable({
    require = function(name)
        if name == "socket" then return view end
        return base.require(name)
    end
}, {__index = base}))
local _M = httpchunk()

-----------------------------------------------------------------------------
-- The connection object of a request: a socket of socket.core, with the
-- prefix argument of receive honoured (http.lua reads the status line in two
-- parts) and, for https, TLS once connected.
-----------------------------------------------------------------------------
local connection = {}
connection.__index = connection

-- `tls`: nil for plain HTTP, else the TLS settings (a table, maybe empty).
local function wrap(sock, tls)
    return base.setmetatable({sock = sock, tls = tls}, connection)
end

function connection:connect(host, port)
    local c, err = self.sock:connect(host, port)
    if not c then return nil, err end
    if self.tls then
        local ok, terr = starttls(self.sock, host, self.tls.cafile, self.tls.certificate, self.tls.key)
        if not ok then
            self.sock:close()
            return nil, string.format("https %s:%s: %s", host, base.tostring(port), base.tostring(terr))
        end
    end
    return 1
end

function connection:receive(pattern, prefix)
    local data, err, partial = self.sock:receive(pattern)
    if prefix then
        if data then data = prefix .. data end
        if partial then partial = prefix .. partial end
    end
    return data, err, partial
end

for _, name in base.ipairs{"send", "close", "settimeout", "shutdown", "getfd", "dirty", "getpeername",
                           "getsockname", "getstats", "setstats", "setoption", "getoption"} do
    connection[name] = function(self, ...) return self.sock[name](self.sock, ...) end
end

local function isclient(sock)
    return base.type(sock) == "userdata" and string.find(base.tostring(sock), "^tcp{client}") ~= nil
end

-- Sockets that a request's own `create` made are wrapped once connected.
local open = _M.open
function _M.open(host, port, create)
    local h = open(host, port, create)
    if isclient(h.c) then h.c = wrap(h.c) end
    return h
end

-- The TLS settings of the table-form request in hand (its `tls` field, else
-- the module's TLS): its redirects are made with new tables that do not
-- carry the field.
local current

_M.schemes.https.create = function(reqt)
    local tls = reqt.tls or current or _M.TLS or {}
    return function() return wrap(socket.tcp(), tls) end
end

local tablerequest = _M.request
function _M.request(reqt, body)
    if base.type(reqt) == "string" then return stringrequest(reqt, body) end
    local saved = current
    current = base.type(reqt) == "table" and reqt.tls or nil
    local results = {base.pcall(tablerequest, reqt)}
    current = saved
    if not results[1] then base.error(results[2], 0) end
    return base.unpack(results, 2, table.maxn(results))
end

return _M
