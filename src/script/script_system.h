#pragma once
// What a worker's script reaches of the system beyond its Lua state: the
// programs it starts (os.execute and io.popen, run through ScriptChildren)
// and the file handles it opens (io.open, io.tmpfile, io.popen), which are
// tracked so that those a script leaves open do not pile up file after file.

#include <lua.hpp>

#include "script/script_children.h"
#include "util/result.h"

namespace validator::script {

// A script may hold this many open handles across files before the end of
// a file's run collects its garbage to close those it dropped.
inline constexpr int kKeptHandles = 16;

// Replaces os.execute and io.popen with ScriptChildren's (which must outlive
// the state) and tracks the handles of io.open, io.tmpfile and io.popen.
// Lua: call in protected mode.
void InstallScriptSystem(lua_State* L, ScriptChildren* children);

// After a file's run: when the state holds more than kKeptHandles open
// handles, or `collect`, a full garbage collection, which closes every
// handle the script no longer reaches. The number of handles closed.
Result<int> CollectLeftHandles(lua_State* L, bool collect);

}  // namespace validator::script
