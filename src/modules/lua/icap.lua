-----------------------------------------------------------------------------
-- ICAP/1.0 client (RFC 3507): REQMOD with preview and chunked bodies.
--
-- Each request: the ICAP request line and header block, the encapsulated
-- HTTP request header block, the body in chunks (streamed from its LTN12
-- source one read at a time, never held whole), then the ICAP answer with
-- its encapsulated HTTP part. Connections stay open for the next request to
-- the same service (see "Persistent connections"). An icaps:// URL puts the
-- connection over TLS (see "TLS").
--
-- Failures of the network, of the peer's answer and of the checks below come
-- back from request() as nil and a message; faults of the calling script
-- (a request without httpreq, for one) are raised.
--
-- An answer may carry the request itself back (a 200 whose Encapsulated
-- field names req-hdr): the result then holds its request line in
-- http_request, and unmodified tells whether its line and body are the ones
-- sent (the client keeps a digest of the body it sends). verdict() judges a
-- result, failing closed.
-----------------------------------------------------------------------------
-- The loader passes the module name and a table of native helpers.
local _, native = ...
local base = _G
local io = require("io")
local string = require("string")
local table = require("table")
local socket = require("socket")
local url = require("socket.url")
local ltn12 = require("ltn12")
local mime = require("mime")
local headers = require("socket.headers")

local _M = {}

-----------------------------------------------------------------------------
-- Constants (scripts may change them; each is read when it is used)
-----------------------------------------------------------------------------
_M.TIMEOUT = 60
_M.VERSION = "0.1"
_M.SERVER = "Kedra LUA ICAP SERVER/" .. _M.VERSION
_M.USERAGENT = "Kedra LUA ICAP Client/" .. _M.VERSION
_M.ICAP_VERSION = "1.0"
_M.HTTP_VERSION = "1.0"
-- Seconds an idle connection is kept for the next request to its service.
_M.IDLE_TIMEOUT = 30
-- _M.PROXY: URL of a proxy for every request (absent by default)

local PORT = 80
local ICAPS_PORT = 11344
local PROXY_PORT = 3128
local BLOCKSIZE = 1048576
-- The encapsulated HTTP request of reqmod names the file by this URL.
local PLACEHOLDER_URL = "http://validator.scan/icap/"

-----------------------------------------------------------------------------
-- Effects on the shared modules of the state
-----------------------------------------------------------------------------
-- Large reads: each read of a file source becomes one chunk on the wire.
ltn12.BLOCKSIZE = BLOCKSIZE
headers.canonic["encapsulated"] = "Encapsulated"
headers.canonic["preview"] = "Preview"

-- The native readers of a header section and of a chunk (see
-- receiveheaders and the chunked source): false for a socket that is not
-- socket.core's, which the Lua code below then reads.
local readheaders = native and native.headers
local readchunk = native and native.chunk

-- Reads a header section: "name: value" lines up to an empty line. Lines
-- that begin with white space continue the previous value; a repeated name
-- gets its values joined by ", ".
local function receiveheaders(sock, into)
    local line, name, value, err
    if readheaders and not into then
        local t, terr = readheaders(sock)
        if t ~= false then return t, terr end
    end
    into = into or {}
    line, err = sock:receive("*l")
    if err then return nil, err end
    while line ~= "" do
        name, value = socket.skip(2, string.find(line, "^(.-):%s*(.*)"))
        if not (name and value) then return nil, "malformed reponse headers" end
        name = string.lower(name)
        line, err = sock:receive("*l")
        if err then return nil, err end
        while string.find(line, "^%s") do
            value = value .. line
            line, err = sock:receive("*l")
            if err then return nil, err end
        end
        if into[name] then into[name] = into[name] .. ", " .. value
        else into[name] = value end
    end
    return into
end

-- Sends have no deadline of their own; a zero-byte receive sets the
-- connection's deadline (TIMEOUT from now) for the send that follows, so a
-- peer that stops reading fails the request instead of holding it for ever.
local function armdeadline(sock)
    sock:receive(0)
end

-- Chunked bodies, as a socket source and a socket sink.
socket.sourcet["http-chunked"] = function(sock)
    return base.setmetatable({
        getfd = function() return sock:getfd() end,
        dirty = function() return sock:dirty() end
    }, {
        __call = function()
            if readchunk then
                local chunk, cerr = readchunk(sock)
                if chunk ~= false then return chunk, cerr end
            end
            local line, err = sock:receive("*l")
            if err then return nil, err end
            local size = base.tonumber((string.gsub(line, ";.*", "")), 16)
            if not size then return nil, "invalid chunk size" end
            if size > 0 then
                local chunk, cerr = sock:receive(size)
                if not chunk then return nil, cerr end
                local _, lerr = sock:receive("*l")
                if lerr then return nil, lerr end
                return chunk
            end
            -- The last chunk: its trailer section is read and dropped.
            local ok, terr = receiveheaders(sock)
            if not ok then return nil, terr end
            return nil
        end
    })
end

local sendchunk = native and native.sendchunk
local answered = native and native.answered
local countrequest = native and native.count or function() end
local scanning = native and native.scanning or function() end
local newdigest = native.digest
local sendunsent = native.sendunsent
-- Bounds the reading of a whole answer (see receivestatusline); sockets
-- that are not socket.core's keep a deadline per receive.
local limit = native.limit
local starttls = native.starttls
local keepsession = native.keepsession
local hold = native.hold
socket.sinkt["http-chunked"] = function(sock)
    return base.setmetatable({
        getfd = function() return sock:getfd() end,
        dirty = function() return sock:dirty() end
    }, {
        __call = function(self, chunk, err)
            -- An empty chunk would read as the end of the body: nothing to send.
            if chunk == "" then return 1 end
            if sendchunk then
                -- Size line, bytes and line end in one gathered write, without
                -- first copying a large chunk into one string.
                local r, e = sendchunk(sock, chunk)
                if r ~= false then return r, e end
            end
            armdeadline(sock)
            if not chunk then return sock:send("0\r\n\r\n") end
            return sock:send(string.format("%X\r\n", string.len(chunk)) .. chunk .. "\r\n")
        end
    })
end

-- Scripts that look for an HTTP client in the socket table find this one.
socket.http = _M

-- A file source like ltn12.source.file: ltn12.BLOCKSIZE bytes per read, and
-- the handle closed once a read returns nothing. A failed read is the
-- source's error, never the end of the body: a scanner must not judge a
-- truncated file. Lua file handles are read in one piece by the native
-- helper.
local fastread = native and native.read

-- File handles whose close at the end of the body waits for the end of the
-- request (handle -> true, then "ended" once the body reached its end), so
-- that a request retried on a fresh connection can read the file again.
local held = base.setmetatable({}, { __mode = "k" })

-- The module closes the file of a body once it has sent it; a script's own
-- close of that file afterwards does nothing and returns true, as the close
-- of an unprotect object does, instead of raising "attempt to use a closed
-- file". (Every Lua file of the state shares the one metatable.)
do
    local filemethods = base.getmetatable(io.stdout)
    local close = filemethods.close
    filemethods.close = function(f, ...)
        if io.type(f) == "closed file" then return true end
        return close(f, ...)
    end
end

local function closeatend(handle)
    if held[handle] then
        held[handle] = "ended"
        return
    end
    handle:close()
end

-- The size that reqmod announced for a file and the bytes read of it since
-- its body began (handle -> { size =, read = }): a file that ends short of
-- its size changed while it was sent, and its request fails; the scanner
-- never judges the shorter file.
local announced = base.setmetatable({}, { __mode = "k" })

local function countread(handle, n)
    local a = announced[handle]
    if a then a.read = a.read + n end
end

-- The error of a file that ended short of its announced size, or nil.
local function shortened(handle)
    local a = announced[handle]
    if a and a.read < a.size then
        return "the file changed while it was sent (" .. a.read .. " of " .. a.size .. " bytes could be read)"
    end
end

local function filesource(handle)
    return function()
        local chunk, err
        if fastread and io.type(handle) == "file" then
            chunk, err = fastread(handle, ltn12.BLOCKSIZE)
        else
            chunk, err = handle:read(ltn12.BLOCKSIZE)
        end
        -- Lua files end with nil; unprotect's objects with nil, "EOF".
        if not chunk and (not err or err == "EOF") then
            local short = shortened(handle)
            if short then
                base.pcall(handle.close, handle)
                return nil, short
            end
            closeatend(handle)
            return nil
        end
        if chunk then countread(handle, string.len(chunk)) end
        -- A failed read ends the body too: the handle is not left open.
        if not chunk then base.pcall(handle.close, handle) end
        return chunk, err
    end
end

-----------------------------------------------------------------------------
-- Progress: a filter that reports the bytes passed so far for the file
-----------------------------------------------------------------------------
-- counter() -> a function that adds n bytes to the count and reports it
local function counter()
    local count = 0
    return function(n)
        count = count + n
        base.update_status("validating", count)
    end
end

local function progressfilter(add)
    return function(chunk)
        if chunk and chunk ~= "" then add(string.len(chunk)) end
        return chunk
    end
end

function base.progress_updater()
    return progressfilter(counter())
end
local progress_updater = base.progress_updater

-- The body sources of reqmod that read a Lua file handle with this module's
-- own progress filter: sendbody sends what is left of them straight from the
-- file (source -> {handle =, add =}).
local filebodies = base.setmetatable({}, { __mode = "k" })
local sendfile = native and native.sendfile

-- The body of reqmod's file f: its reads, each reported as progress.
local function filebody(f)
    if base.progress_updater ~= progress_updater then
        -- A script's own progress filter sees every chunk.
        return ltn12.source.chain(filesource(f), base.progress_updater())
    end
    local add = counter()
    local source = ltn12.source.chain(filesource(f), progressfilter(add))
    if sendfile and io.type(f) == "file" then filebodies[source] = { handle = f, add = add } end
    return source
end

-- The body sources of reqmod and their files (source -> file): a body that
-- can be read again from its start.
local rewindable = base.setmetatable({}, { __mode = "k" })

local function rewindablebody(f)
    if announced[f] then announced[f].read = 0 end
    local source = filebody(f)
    rewindable[source] = f
    return source
end

-----------------------------------------------------------------------------
-- Connections
-----------------------------------------------------------------------------
local metat = { __index = {} }

-- open(host [, port [, create]]) -> connection
function _M.open(host, port, create)
    local c = socket.try((create or socket.tcp)())
    local h = base.setmetatable({ c = c }, metat)
    -- Every failed check of this connection closes it before raising.
    h.try = socket.newtry(function() h:close() end)
    -- Failed sends leave it open: the peer may have answered before it
    -- stopped reading (see exchange), and request() closes it in any case.
    h.sendtry = socket.newtry()
    h.try(c:settimeout(_M.TIMEOUT))
    local r = h.try(c:connect(host, port or PORT))
    if r ~= 1 then
        -- This socket family returns the connected object itself.
        h.c = r
        h.try(h.c:settimeout(_M.TIMEOUT))
    end
    return h
end

function metat.__index:requestline(proto, method, uri)
    local version = proto == "ICAP" and _M.ICAP_VERSION or _M.HTTP_VERSION
    return method .. " " .. uri .. " " .. proto .. "/" .. version .. "\r\n"
end

-- Sends the bytes of a request's head: kept to leave with what follows them
-- in one write (the next read sends them in any case), else sent at once.
function metat.__index:sendhead(bytes)
    if hold(self.c, bytes) then return string.len(bytes) end
    armdeadline(self.c)
    return self.sendtry(self.c:send(bytes))
end

function metat.__index:sendrequestline(proto, method, uri)
    return self:sendhead(self:requestline(proto, method, uri))
end

-- The header block of `tosend` (canonic names where known), then `encap`,
-- then the empty line. Each field goes in front of those before it.
function metat.__index:headers(tosend, encap)
    local canonic = headers.canonic
    local h = (encap or "") .. "\r\n"
    for f, v in base.pairs(tosend or {}) do
        h = (canonic[f] or f) .. ": " .. v .. "\r\n" .. h
    end
    return h
end

function metat.__index:reqmodheaders(reqt)
    return self:requestline("HTTP", reqt.method, reqt.uri) .. self:headers(reqt.headers)
end

function metat.__index:respmodheaders(respt)
    return "HTTP/" .. _M.HTTP_VERSION .. " " .. respt.code .. " " .. respt.status .. "\r\n" ..
        self:headers(respt.headers)
end

local ENCAPSULATED = { "req-hdr", "res-hdr", "req-body", "res-body", "null-body" }

function metat.__index:encapsulatedheader(offsets)
    local parts = {}
    for _, name in base.ipairs(ENCAPSULATED) do
        if offsets[name] then parts[#parts + 1] = " " .. name .. "=" .. offsets[name] end
    end
    return "Encapsulated:" .. table.concat(parts, ",") .. "\r\n"
end

function metat.__index:sendheaders(tosend, offsets, http_headers)
    self:sendhead(self:headers(tosend, self:encapsulatedheader(offsets)))
    self:sendhead(http_headers)
    return 1
end

-- The chunked sink of the body. A source that fails hands the sink its
-- error with no chunk, which the plain chunked sink takes as the end and
-- answers with the last chunk: the scanner would judge a truncated body.
-- Here the body stays unended and the error fails the send.
-- Each chunk goes into `digest` (when given) as it is sent, and state.ended
-- is set when the last chunk is handed on.
local function bodysink(sock, digest, state)
    local chunked = socket.sink("http-chunked", sock)
    return function(chunk, err)
        if not chunk and err then return nil, err end
        if digest then digest:update(chunk) end
        if not chunk and state then state.ended = true end
        return chunked(chunk, err)
    end
end

-- Returns "answered" when the server answered before it had the whole body
-- (the rest is then not sent).
function metat.__index:sendbody(source, step)
    source = source or ltn12.source.empty()
    -- Kept so that resumebody can go on where an answer stopped the sending.
    if not (self.body and self.body.source == source) then self.body = { source = source, step = step } end
    local file = not step and filebodies[source]
    if file then
        local r = self:sendfilebody(file)
        if r ~= false then return r end
    end
    step = step or ltn12.pump.step
    local sink = bodysink(self.c, self.sent, self.body)
    local ok, err = ltn12.pump.all(source, sink, step)
    if not ok and err == "answered" then return err end
    return self.sendtry(ok, err)
end

-- sendbody for a file body of reqmod, a chunk per read from the file to the
-- socket; false (before anything was read) when the socket is not one that
-- the native sender knows.
function metat.__index:sendfilebody(file)
    local sink = bodysink(self.c, nil, self.body)
    while true do
        local n, err = sendfile(self.c, file.handle, ltn12.BLOCKSIZE, self.sent)
        if n == false then return false end
        if n == 0 and not err then
            -- The end of the file: the last chunk. (A failed read comes with
            -- its message and fails the request below.)
            local short = shortened(file.handle)
            if short then
                base.pcall(file.handle.close, file.handle)
                return self.sendtry(nil, short)
            end
            closeatend(file.handle)
            local ok, lasterr = sink(nil)
            if not ok and lasterr == "answered" then return lasterr end
            return self.sendtry(ok and 1, lasterr)
        end
        if n > 0 then
            countread(file.handle, n)
            file.add(n)
        end
        if err == "answered" then return err end
        if err then
            -- A failed read (or send) ends the body: the file is not left open.
            base.pcall(file.handle.close, file.handle)
            return self.sendtry(nil, err)
        end
    end
end

-- Goes on with a body whose sending an answer stopped: first what the
-- interrupted chunk left unsent, then the rest of the source. Returns
-- "answered" when more of the answer came in meanwhile.
function metat.__index:resumebody()
    local n, err = sendunsent(self.c)
    if n == nil then
        if err == "answered" then return err end
        return self.sendtry(nil, err)
    end
    if self.body.ended then return 1 end
    return self:sendbody(self.body.source, self.body.step)
end

-- Sends the first `previewsz` bytes of the source as the preview, ending
-- with "0; ieof" when they are the whole body (previewsz >= contentsz).
function metat.__index:sendpreview(source, step, previewsz, contentsz)
    -- A preview of 0 bytes reads nothing (a read of 0 bytes would give ""
    -- for ever).
    local ok, chunk, err = true, "", nil
    if previewsz > 0 then
        local saved = ltn12.BLOCKSIZE
        ltn12.BLOCKSIZE = previewsz
        ok, chunk, err = base.pcall(source)
        ltn12.BLOCKSIZE = saved
    end
    if not ok then base.error(chunk, 0) end
    if err then self.sendtry(nil, "cannot read the preview of the body: " .. base.tostring(err)) end
    -- A source that gives nothing for a body that is not empty (a file that
    -- shrank since its size was taken): an empty preview would have the
    -- scanner judge a body it never saw.
    if previewsz > 0 and (not chunk or chunk == "") and (base.tonumber(contentsz) or 0) > 0 then
        self.sendtry(nil, "cannot read the preview of the body")
    end
    if self.sent then self.sent:update(chunk) end
    local last = previewsz >= contentsz and "0; ieof\r\n\r\n" or "0\r\n\r\n"
    armdeadline(self.c)
    if not chunk or chunk == "" then
        -- An empty body: the preview holds no data at all.
        return self.sendtry(self.c:send(last))
    end
    return self.sendtry(self.c:send(string.format("%X\r\n", string.len(chunk)) .. chunk .. "\r\n" .. last))
end

-- The status line of an ICAP answer starts that answer: from then on TIMEOUT
-- bounds the whole of it (status line, header sections and body), however
-- slowly it comes.
function metat.__index:receivestatusline(proto)
    if proto == "ICAP" then limit(self.c, _M.TIMEOUT) end
    local status, err, partial = self.c:receive("*l")
    -- Whether any byte of an answer came (a request that failed before
    -- that may be tried again on a fresh connection).
    if status or (partial and partial ~= "") then self.gotanswer = true end
    status = self.try(status, err)
    local code = socket.skip(2, string.find(status, proto .. "/%d*%.%d* (%d%d%d)"))
    if not code then
        self:close()
        socket.try(nil, status)
    end
    return base.tonumber(code), status
end

-- The request line of an encapsulated HTTP request (an answer that carries
-- the request back): method, URI and version, else the line is the failure.
function metat.__index:receiverequestline()
    local line = self.try(self.c:receive("*l"))
    if not string.find(line, "^%S+ %S+ HTTP/%d+%.%d+$") then
        self:close()
        socket.try(nil, line)
    end
    return line
end

function metat.__index:receiveheaders()
    return self.try(receiveheaders(self.c))
end

function metat.__index:receivebody(hdrs, sink, step)
    sink = sink or ltn12.sink.null()
    step = step or ltn12.pump.step
    local source = socket.source("http-chunked", self.c, hdrs)
    return self.try(ltn12.pump.all(source, sink, step))
end

-- receivebody for an answer that began while the body was still being sent
-- (a scanner that sends the request back as it comes in, and stops reading
-- while nobody reads what it sends): the sending goes on, and whenever some
-- of the answer is there, one chunk of it is read, so neither side waits for
-- the other. The upload runs under its own deadlines; the answer's deadline
-- starts again when the upload is done.
function metat.__index:receivebodywhilesending(hdrs, sink, step)
    local source = socket.source("http-chunked", self.c, hdrs)
    limit(self.c, nil)
    repeat
        while answered(self.c) do
            local chunk, err = source()
            if err then self.try(nil, err) end
            -- The answer ended before the body did: nothing more to send.
            if not chunk then return self.try(sink(nil)) end
            self.try(sink(chunk))
        end
    until self:resumebody() ~= "answered"
    self.ended = true
    limit(self.c, _M.TIMEOUT)
    return self.try(ltn12.pump.all(source, sink, step))
end

function metat.__index:close()
    return self.c:close()
end

-----------------------------------------------------------------------------
-- TLS
-----------------------------------------------------------------------------
-- Puts the connection over TLS with the service at `host`, whose certificate
-- must name it and be trusted: by the system's trust store, or by the CAs of
-- tls.cafile alone; tls.certificate (and tls.key, else the key in the same
-- file) is the client's certificate. A failure closes the connection and
-- raises an exception that names the service and what failed.
--
-- With `session` (a text that names the service and the settings), a
-- session that an earlier connection kept under it (see keepsession) is
-- offered, which spares both sides most of the handshake.
function metat.__index:starttls(host, port, tls, session)
    local ok, err = starttls(self.c, host, tls.cafile, tls.certificate, tls.key, session)
    if ok then return 1 end
    self:close()
    if ok == false then err = "TLS needs a socket of the socket module, not one of the request's own create" end
    socket.try(nil, "icaps " .. host .. ":" .. base.tostring(port) .. ": " .. err)
end

-- The TLS settings of a request to an icaps:// URL (an empty table when it
-- has none), nil for other URLs.
local function tlssettings(nreqt)
    if string.lower(nreqt.scheme or "") ~= "icaps" then return nil end
    local tls = nreqt.tls or {}
    if base.type(tls) ~= "table" then base.error("the tls field of an ICAP request must be a table", 0) end
    return tls
end

-----------------------------------------------------------------------------
-- Requests
-----------------------------------------------------------------------------
local default = {
    host = "",
    port = PORT,
    path = "/",
    scheme = "lua"
}

-- URLs taken apart, per URL text (parsedurl); they are shared and never
-- changed. A script scans file after file at the same service, and taking
-- its URL apart again for each cost more than the rest of the request's
-- head. Cleared when it holds URLS_KEPT of them.
local URLS_KEPT = 64
local parsedurls, nparsed = {}, 0

-- url.parse(u) for a URL text, from parsedurls when it is there (fields),
-- with what adjustrequest makes of it for ICAP and for HTTP requests: the
-- request's fields before its own (base[icap], a metatable whose __index
-- holds them) and, for a request that sets none of the URL's fields
-- itself, its URI (uri[icap]); and its Host field (hostfield). Each is made
-- when first asked for.
local function parsedurl(u)
    local parsed = parsedurls[u]
    if parsed then return parsed end
    local fields = url.parse(u)
    if not fields then return nil end
    if nparsed >= URLS_KEPT then parsedurls, nparsed = {}, 0 end
    parsed = { fields = fields, base = {}, uri = {} }
    parsedurls[u], nparsed = parsed, nparsed + 1
    return parsed
end

-- The fields of a request that url.build reads: a request that sets one of
-- them itself has its URI built afresh.
local URLFIELDS = { scheme = true, authority = true, host = true, port = true, path = true, params = true,
    query = true, fragment = true, userinfo = true, user = true, password = true }

local function adjustheaders(reqt, icap)
    local parsed = parsedurl(reqt.url)
    if not parsed.hostfield then
        parsed.hostfield = (string.gsub(parsed.fields.authority, "^.-@", ""))
    end
    local lower = {
        ["host"] = parsed.hostfield,
        ["user-agent"] = _M.USERAGENT
    }
    if reqt.user and reqt.password then
        lower["authorization"] = "Basic " .. (mime.b64(reqt.user .. ":" .. url.unescape(reqt.password)))
    end
    if icap then
        local proxy = reqt.proxy or _M.PROXY
        if proxy then
            proxy = url.parse(proxy)
            if proxy.user and proxy.password then
                lower["proxy-authorization"] = "Basic " .. (mime.b64(proxy.user .. ":" .. proxy.password))
            end
        end
    end
    for name, value in base.pairs(reqt.headers or {}) do
        lower[string.lower(name)] = value
    end
    return lower
end

-- The request with its URL taken apart, its defaults, URI and header fields.
local function adjustrequest(reqt, icap)
    local parsed = reqt.url and parsedurl(reqt.url)
    local key = icap and true or false
    local nreqt, secure = {}, false
    if parsed then
        local meta = parsed.base[key]
        if not meta then
            -- As url.parse(reqt.url, default): the defaults, then the URL's
            -- parts; an icaps:// URL without a port has the port of ICAPS.
            local fields = {}
            for name, value in base.pairs(default) do fields[name] = value end
            for name, value in base.pairs(parsed.fields) do fields[name] = value end
            if icap and string.lower(fields.scheme or "") == "icaps" and not parsed.fields.port then
                fields.port = ICAPS_PORT
            end
            meta = { __index = fields }
            parsed.base[key] = meta
        end
        -- Those fields are read through the table, never copied into it.
        nreqt = base.setmetatable(nreqt, meta)
        secure = icap and string.lower(nreqt.scheme or "") == "icaps"
    end
    local ownurl = false
    for name, value in base.pairs(reqt) do
        nreqt[name] = value
        if URLFIELDS[name] then ownurl = true end
    end
    if nreqt.port == "" then nreqt.port = secure and ICAPS_PORT or PORT end
    if not (nreqt.host and nreqt.host ~= "") then
        socket.try(nil, "invalid host '" .. base.tostring(nreqt.host) .. "'")
    end
    if reqt.uri then
        nreqt.uri = reqt.uri
    elseif ownurl or not parsed then
        nreqt.uri = url.build(nreqt)
    else
        -- Built from the URL and the defaults alone: the same every time.
        parsed.uri[key] = parsed.uri[key] or url.build(nreqt)
        nreqt.uri = parsed.uri[key]
    end
    nreqt.headers = adjustheaders(nreqt, icap)
    if icap then
        local proxy = reqt.proxy or _M.PROXY
        if proxy then
            proxy = url.parse(proxy)
            nreqt.connecthost, nreqt.connectport = proxy.host, proxy.port or PROXY_PORT
        else
            nreqt.connecthost, nreqt.connectport = nreqt.host, nreqt.port
        end
    end
    return nreqt
end

-- True when the answer names an encapsulated HTTP header section.
local function hashttpheaders(encap)
    return encap ~= nil and (string.find(encap, "res-hdr", 1, true) or string.find(encap, "req-hdr", 1, true)) ~= nil
end

-- True when the answer encapsulates an HTTP request (the one sent, as the
-- scanner passes it on) rather than a response.
local function hashttprequest(encap)
    return encap ~= nil and string.find(encap, "req-hdr", 1, true) ~= nil and
        string.find(encap, "res-hdr", 1, true) == nil
end

-- A sink that puts each chunk into `digest` and passes it on to `sink`.
local function digestsink(digest, sink)
    return function(chunk, err)
        if chunk then digest:update(chunk) end
        return sink(chunk, err)
    end
end

local function shouldreceivebody(reqt, code, encap)
    if reqt.method == "HEAD" then return nil end
    if code == 304 then return nil end
    if code >= 100 and code < 200 then return nil end
    if encap == nil or string.find(encap, "null-body=", 1, true) then return nil end
    return 1
end

-- The request and its body, up to the ICAP answer. Returns the answer's
-- code, status line and headers when a preview already brought the final
-- answer, nothing otherwise.
local function sendrequest(h, nreqt, nhttpreq)
    local http_headers = h:reqmodheaders(nhttpreq)
    local source = nhttpreq.source
    -- What an answer that carries the request back is compared with.
    h.sentline = string.gsub(h:requestline("HTTP", nhttpreq.method, nhttpreq.uri), "\r\n$", "")
    h.sent = newdigest()
    local offsets = { ["req-hdr"] = 0 }
    -- Without a source there is no body to announce.
    if source then offsets["req-body"] = string.len(http_headers)
    else offsets["null-body"] = string.len(http_headers) end
    local preview = nreqt.headers["preview"]
    -- An empty body previews as a zero-length preview ("Preview: 0", then
    -- "0; ieof"), whatever preview size the script asked for.
    if source and preview and nhttpreq.headers["content-length"] == 0 then
        preview = 0
        nreqt.headers["preview"] = 0
    end
    h:sendrequestline("ICAP", nreqt.method, nreqt.uri)
    h:sendheaders(nreqt.headers, offsets, http_headers)
    if not source then return end
    if not preview then
        h.unsent = h:sendbody(source, nhttpreq.step) == "answered"
        return
    end
    local contentsz = nhttpreq.headers["content-length"]
    h:sendpreview(source, nhttpreq.step, preview, contentsz)
    local code, status = h:receivestatusline("ICAP")
    local icap_headers = h:receiveheaders()
    if code ~= 100 then
        -- The rest of the body is never sent: the request ended with its
        -- preview.
        h.unsent, h.ended = preview < contentsz, true
        return code, status, icap_headers
    end
    -- The next answer comes after the body, which has its own deadlines.
    limit(h.c, nil)
    h.unsent = h:sendbody(source, nhttpreq.step) == "answered"
end

-- Steps 5 and on: the exchange over the open connection h.
local function exchange(h, nreqt, nhttpreq)
    local ok, code, status, icap_headers = base.pcall(sendrequest, h, nreqt, nhttpreq)
    if not ok then
        -- A server may answer before it has read the whole request (an
        -- unknown service, a refusal) and close the connection, which can
        -- fail a send before the answer was seen. An answer that is already
        -- there is the result; without one, the failure stands. Script
        -- faults (errors that are not failed checks) always stand.
        local failure = code
        if base.type(failure) ~= "table" or not (answered and answered(h.c)) then
            base.error(failure, 0)
        end
        local read
        read, code, status = base.pcall(h.receivestatusline, h, "ICAP")
        if not read then base.error(failure, 0) end
        -- After a failed send the body cannot go on.
        h.unsent, h.body = true, nil
    end
    if not icap_headers then
        if not code then code, status = h:receivestatusline("ICAP") end
        icap_headers = h:receiveheaders()
    end
    local http_status, http_status_code, http_request, unmodified
    local http_headers_in = {}
    if code ~= 204 then
        local encap = icap_headers["encapsulated"]
        local request = hashttprequest(encap)
        if request then
            http_request = h:receiverequestline()
            http_headers_in = h:receiveheaders()
        elseif hashttpheaders(encap) then
            http_status_code, http_status = h:receivestatusline("HTTP")
            http_headers_in = h:receiveheaders()
        end
        local body = shouldreceivebody(nreqt, code, encap)
        if request then
            local got = newdigest()
            local sink = digestsink(got, nreqt.sink or ltn12.sink.null())
            if body and h.unsent then
                -- Sent back while the body was on its way: the rest goes out
                -- while the answer comes in. A body that cannot go on (the
                -- scanner answered a preview, or the sending failed) leaves a
                -- request the scanner never had whole.
                if not h.body then
                    h:close()
                    socket.try(nil, "the ICAP server sent the request back before it had the whole body")
                end
                h:receivebodywhilesending(http_headers_in, sink, nreqt.step)
            elseif body then
                h:receivebody(http_headers_in, sink, nreqt.step)
            end
            unmodified = http_request == h.sentline and got:value() == h.sent:value()
        elseif body then
            h:receivebody(http_headers_in, nreqt.sink, nreqt.step)
        end
    end
    return {
        status = status,
        status_code = code,
        http_status = http_status,
        http_status_code = http_status_code,
        http_request = http_request,
        unmodified = unmodified,
        icap_headers = icap_headers,
        http_headers = http_headers_in
    }
end

-----------------------------------------------------------------------------
-- Persistent connections
-----------------------------------------------------------------------------
-- Idle connections of this state, per service address ("host:port"): lists
-- of { h = connection, since = time it went idle }, the latest last. Only
-- connections of socket.core (no `create` of the request's own) are kept.
local idle = {}

-- Closes the idle connections older than IDLE_TIMEOUT.
local function dropexpired(now)
    local keep = base.tonumber(_M.IDLE_TIMEOUT) or 0
    for key, list in base.pairs(idle) do
        for i = #list, 1, -1 do
            if now - list[i].since >= keep then
                base.pcall(list[i].h.close, list[i].h)
                table.remove(list, i)
            end
        end
        if #list == 0 then idle[key] = nil end
    end
end

-- An idle connection to `key` that the service has not closed, or nil. One
-- that has something to read (its end, or bytes nobody asked for) is closed.
local function takeidle(key)
    dropexpired(socket.gettime())
    local list = idle[key]
    while list and #list > 0 do
        local h = table.remove(list).h
        if not answered(h.c) then
            h.c:settimeout(_M.TIMEOUT)
            return h
        end
        base.pcall(h.close, h)
    end
end

local function putidle(key, h)
    limit(h.c, nil)
    idle[key] = idle[key] or {}
    table.insert(idle[key], { h = h, since = socket.gettime() })
end

-- Whether the exchange on h left the connection ready for another request:
-- a final answer read whole, after a request that went out whole (or ended
-- with its preview), and no "Connection: close" from the service.
local function reusable(h, result)
    if result.status_code < 200 or (h.unsent and not h.ended) then return false end
    local connection = result.icap_headers["connection"]
    return not (connection and string.find(string.lower(connection), "close", 1, true))
end

-- The state a request leaves on its connection, cleared for the next one.
local function clearrequest(h)
    h.sentline, h.sent, h.body, h.unsent, h.ended, h.gotanswer = nil, nil, nil, nil, nil, nil
end

-- Reads the file of a rewindable body from its start again, as a new source
-- of nhttpreq; false when the file cannot be read again (closed after a
-- failed read, or it cannot seek).
local function rewind(f, nhttpreq)
    if not f or io.type(f) == "closed file" then return false end
    local ok, at = base.pcall(f.seek, f, "set", 0)
    if not ok or at ~= 0 then return false end
    nhttpreq.source = rewindablebody(f)
    return true
end

-- Runs exchange(h, reused) on a connection to the service of nreqt: an idle
-- one when `keep` allows and there is one, else a new one; the connection
-- goes back to the idle ones after a clean exchange. The service may have
-- closed an idle connection just as it was taken: an exchange that failed on
-- it before any byte of the answer runs once more on a fresh connection when
-- again() says the request can be sent again. -> pcall's results
local function onconnection(nreqt, keep, exchange, again)
    local key = nreqt.connecthost .. ":" .. base.tostring(nreqt.connectport)
    local tls = tlssettings(nreqt)
    if tls then
        key = "tls " .. base.tostring(tls.cafile) .. " " .. base.tostring(tls.certificate) .. " " ..
            base.tostring(tls.key) .. " " .. key
    end
    local h = keep and takeidle(key) or nil
    local function fresh()
        h = _M.open(nreqt.connecthost, nreqt.connectport, nreqt.create)
        if tls then h:starttls(nreqt.connecthost, nreqt.connectport, tls, key) end
        return exchange(h, false)
    end
    local ok, result
    if h then
        ok, result = base.pcall(exchange, h, true)
        if not ok and not h.gotanswer and base.type(result) == "table" and again() then
            base.pcall(h.close, h)
            h = nil
            ok, result = base.pcall(fresh)
        end
    else
        ok, result = base.pcall(fresh)
    end
    -- A TLS session is kept for the next connection (once per connection:
    -- it came with the first answer).
    if ok and tls and h and not h.sessionkept then
        keepsession(h.c, tls.cafile, tls.certificate, tls.key, key)
        h.sessionkept = true
    end
    -- The connection is closed on every way out, errors of the script
    -- included, unless it goes back to the idle ones.
    if h then
        if ok and keep and reusable(h, result) then
            clearrequest(h)
            putidle(key, h)
        else
            base.pcall(h.close, h)
        end
    end
    return ok, result
end

-----------------------------------------------------------------------------
-- OPTIONS
-----------------------------------------------------------------------------
-- Answers of OPTIONS per service URI: { result =, expires = time or nil }.
local optionscache = {}

-- The words of a comma-separated field value (nil for none).
local function words(value)
    if not value then return nil end
    local list = {}
    for word in string.gmatch(value, "[^,%s]+") do list[#list + 1] = word end
    return list
end

-- The result of an OPTIONS answer: the status and header fields, with the
-- fields that clients act on taken apart.
local function optionsresult(code, status, icap_headers)
    local allow = words(icap_headers["allow"]) or {}
    local allow204 = false
    for _, v in base.ipairs(allow) do
        if v == "204" then allow204 = true end
    end
    return {
        status = status,
        status_code = code,
        icap_headers = icap_headers,
        methods = words(icap_headers["methods"]) or {},
        istag = icap_headers["istag"],
        service = icap_headers["service"],
        preview = base.tonumber(icap_headers["preview"]),
        transfer_preview = words(icap_headers["transfer-preview"]),
        transfer_ignore = words(icap_headers["transfer-ignore"]),
        transfer_complete = words(icap_headers["transfer-complete"]),
        allow = allow,
        allow204 = allow204,
        max_connections = base.tonumber(icap_headers["max-connections"]),
        options_ttl = base.tonumber(icap_headers["options-ttl"])
    }
end

local function optionsexchange(h, nreqt)
    h:sendrequestline("ICAP", "OPTIONS", nreqt.uri)
    h:sendheaders(nreqt.headers, { ["null-body"] = 0 }, "")
    local code, status = h:receivestatusline("ICAP")
    local icap_headers = h:receiveheaders()
    local encap = icap_headers["encapsulated"]
    -- An opt-body is read and dropped.
    if code ~= 204 and encap and string.find(encap, "opt-body", 1, true) then
        h:receivebody(icap_headers, ltn12.sink.null())
    end
    return optionsresult(code, status, icap_headers)
end

-- The OPTIONS answer of the service of nreqt, from the cache while it is
-- fresh: until its Options-TTL passed (without one, until an answer of the
-- service shows another ISTag). Only 200 answers are kept.
local function getoptions(nreqt)
    local now = socket.gettime()
    local cached = optionscache[nreqt.uri]
    if cached and (not cached.expires or now < cached.expires) then return cached.result end
    optionscache[nreqt.uri] = nil
    local ok, result = onconnection(nreqt, true, function(h) return optionsexchange(h, nreqt) end,
        function() return true end)
    if not ok then base.error(result, 0) end
    if result.status_code == 200 then
        optionscache[nreqt.uri] = { result = result, expires = result.options_ttl and now + result.options_ttl }
    end
    return result
end

-- An answer whose ISTag differs from the cached OPTIONS answer of its
-- service ends that answer's time in the cache.
local function seeistag(uri, istag)
    local cached = optionscache[uri]
    if cached and istag and istag ~= cached.result.istag then optionscache[uri] = nil end
end

-- options(url [, tls]) -> result | nil, message
-- (tls: the TLS settings of an icaps:// URL, as a request's tls field)
_M.options = socket.protect(function(u, tls)
    return getoptions(adjustrequest({ url = u, tls = tls }, true))
end)

-- A request that follows the service's OPTIONS: its preview size, and
-- "Allow: 204" only when the service allows it.
local function followoptions(nreqt)
    local options = getoptions(nreqt)
    if options.status_code ~= 200 then socket.try(nil, "OPTIONS of the ICAP service failed: " .. options.status) end
    nreqt.headers["preview"] = options.preview
    nreqt.headers["allow"] = options.allow204 and 204 or nil
end

local function trequest(reqt)
    local nreqt = adjustrequest(reqt, true)
    if base.type(reqt.httpreq) ~= "table" then base.error("icap request without an httpreq table", 0) end
    local nhttpreq = adjustrequest(reqt.httpreq, false)
    local keep = reqt.keepalive ~= false and not nreqt.create
    if reqt.keepalive == false and not nreqt.headers["connection"] then nreqt.headers["connection"] = "close" end
    if reqt.use_options then followoptions(nreqt) end
    -- On a reused connection the file of the body stays open to its end, so
    -- that a service that closed the connection meanwhile costs a retry, not
    -- the request.
    local f = rewindable[nhttpreq.source]
    local ok, result = onconnection(nreqt, keep, function(h, reused)
        if reused and f then held[f] = true end
        return exchange(h, nreqt, nhttpreq)
    end, function() return rewind(f, nhttpreq) end)
    if f and held[f] then
        local ended = held[f] == "ended"
        held[f] = nil
        if ended then base.pcall(f.close, f) end
    end
    if not ok then base.error(result, 0) end
    seeistag(nreqt.uri, result.icap_headers["istag"])
    return 1, result
end

-- request(reqt) -> 1, result | nil, message
-- Every request is counted for the run's metrics, answered or not.
_M.request = socket.protect(function(reqt)
    scanning(true)
    local ok, one, result = base.pcall(trequest, reqt)
    scanning(false)
    if not ok then
        countrequest(nil, 0)
        base.error(one, 0)
    end
    local size = base.type(reqt.httpreq) == "table" and base.type(reqt.httpreq.headers) == "table"
        and reqt.httpreq.headers["content-length"]
    -- A request sent back unmodified counts as clean, as a 204 does.
    countrequest(result.unmodified and 204 or result.status_code, base.tonumber(size) or 0)
    return one, result
end)

-----------------------------------------------------------------------------
-- Verdicts
-----------------------------------------------------------------------------
-- The threat names of an X-Violations-Found value: a count, then four lines
-- per violation (file name, threat name, violation id, disposition), which
-- the header reader joins with their leading white space. nil for a count
-- of 0; the whole value when the names cannot be told apart.
local function violations(value)
    local fields = {}
    for field in string.gmatch(value, "[^\t\r\n]+") do
        field = string.gsub(string.gsub(field, "^%s+", ""), "%s+$", "")
        if field ~= "" then fields[#fields + 1] = field end
    end
    if base.tonumber(fields[1]) == 0 then return nil end
    local names = {}
    for i = 3, #fields, 4 do names[#names + 1] = fields[i] end
    if #names == 0 then return value end
    return table.concat(names, ", ")
end

-- X-Blocked values that say no block (any other value is one).
local NEGATIVE = { no = true, ["false"] = true, ["0"] = true, [""] = true }

-- verdict(result, err) -> "clean" | "infected" | "blocked" | "error", finding
-- Judges what request() returned (the result table, or nil and the message
-- of a failed request), failing closed: only a 204, or a 200 that carries the
-- sent request back unmodified, is clean. The finding is the threat name for
-- "infected", the scanner's reason for "blocked", the failure for "error"
-- and "" for "clean".
function _M.verdict(result, err)
    if base.type(result) ~= "table" then
        return "error", base.tostring(err or result or "no answer from the ICAP server")
    end
    local icap_headers = result.icap_headers or {}
    local found = icap_headers["x-infection-found"]
    if found then return "infected", string.match(found, "Threat=([^;]+)") or found end
    found = icap_headers["x-virus-id"]
    if found then return "infected", found end
    found = icap_headers["x-violations-found"] and violations(icap_headers["x-violations-found"])
    if found then return "infected", found end
    local block = icap_headers["x-blocked"]
    if block and NEGATIVE[string.lower((string.gsub(block, "^%s*(.-)%s*$", "%1")))] then block = nil end
    local reason = icap_headers["x-block-reason"]
    if block or reason then return "blocked", reason or block end
    local code, status = result.status_code, base.tostring(result.status)
    if code == 204 then return "clean", "" end
    if code == 200 and result.http_request then
        if result.unmodified == true then return "clean", "" end
        return "blocked", "the scanner sent the file back changed or cut (" .. result.http_request .. ")"
    end
    if code == 200 and result.http_status then return "blocked", result.http_status end
    if code == 403 then return "blocked", status end
    return "error", "unexpected ICAP answer: " .. status
end

-- reqmod(u, f) -> request table that scans the open file f at the ICAP URL u
function _M.reqmod(u, f)
    local size = f:seek("end")
    f:seek("set", 0)
    -- A decrypting file object (unprotect) can only seek on its 128-byte
    -- grid, so seek("end") falls short of its plaintext, which is sent whole:
    -- announce the size it knows.
    if base.type(f.size) == "function" then size = f:size() end
    announced[f] = { size = base.tonumber(size) or 0, read = 0 }
    local t = {}
    return {
        url = u,
        method = "REQMOD",
        sink = ltn12.sink.table(t),
        target = t,
        httpreq = {
            url = PLACEHOLDER_URL,
            method = "PUT",
            headers = {
                ["content-length"] = size,
                ["user-agent"] = _M.USERAGENT
            },
            source = rewindablebody(f)
        }
    }
end

return _M
