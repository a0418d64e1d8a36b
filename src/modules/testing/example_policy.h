#pragma once
// Runs one of the example policies of examples/ from Lua, as a worker would
// run it on a file, for tests of the modules the policies are built on.
// Tests only.
//
//   ScriptFixture lua;
//   lua.Run(kExamplePolicyRunner);
//   lua.Eval("return policy('/x/icap-scan.lua', '/in/f', {VALIDATOR_ICAP_URL = 'icap://...'})")
//
// policy(example, path, vars) runs the policy file `example` with env.Path
// set to `path` and `vars` as the only environment variables it sees, and
// returns what it reported: each update_status call as "status bytes" (and
// " why" when given), joined by '|'.

namespace validator::modules::testing {

inline constexpr const char* kExamplePolicyRunner = R"(
function policy(example, path, vars)
  local f = assert(io.open(example, 'rb'))
  local text = f:read('*a')
  f:close()
  local reported = {}
  local sandbox = setmetatable({
    env = {Path = path},
    kdlog = function() end,
    update_status = function(status, bytes, why)
      reported[#reported + 1] = status .. ' ' .. tostring(bytes) .. (why and ' ' .. why or '')
    end,
    os = setmetatable({getenv = function(k) return vars[k] end}, {__index = os})}, {__index = _G})
  local run = assert(loadstring(text, '=' .. example:match('[^/]*$')))
  setfenv(run, sandbox)
  run()
  return table.concat(reported, '|')
end
)";

}  // namespace validator::modules::testing
