-----------------------------------------------------------------------------
-- Exceptions for the socket family: newtry and protect.
--
-- An exception is a table that holds an error message. newtry makes checks
-- that raise one; protect turns one back into the results nil and its
-- message. Every other error passes through protect unchanged, so genuine
-- script faults are not mistaken for failed operations.
-----------------------------------------------------------------------------
local base = _G

local _M = {}

-- Marks the tables that newtry raises.
local exception = {
    __tostring = function(e) return base.tostring(e[1]) end
}

-- newtry(finalizer) -> try
-- try(ok, message, ...) returns all its arguments when ok is true; otherwise
-- it runs the finalizer in protected mode and raises {message}.
function _M.newtry(finalizer)
    return function(...)
        if (...) then return ... end
        if finalizer then base.pcall(finalizer) end
        local message = base.select(2, ...)
        base.error(base.setmetatable({message}, exception), 0)
    end
end

local function unwrap(ok, ...)
    if ok then return ... end
    local err = ...
    if base.getmetatable(err) == exception then return nil, err[1] end
    base.error(err, 0)
end

-- protect(f) -> function that calls f in protected mode; an exception raised
-- by a try becomes nil, message; every other error is raised again.
function _M.protect(f)
    return function(...)
        return unwrap(base.pcall(f, ...))
    end
end

return _M
