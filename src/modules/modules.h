#pragma once
// The native script modules. Each open function is a package.preload loader:
// require calls it once per state and it returns the module's table. All of
// them are safe to call from Lua (no C++ exception escapes, no destructor is
// skipped by a Lua error).

#include <lua.hpp>

namespace validator::metrics {
class RunMetrics;
}  // namespace validator::metrics

namespace validator::modules {

int OpenJson(lua_State* L);        // "json"
int OpenLfs(lua_State* L);         // "lfs"
int OpenMimeCore(lua_State* L);    // "mime.core"
int OpenSocketCore(lua_State* L);  // "socket.core"
int OpenSocketFtp(lua_State* L);   // "socket.ftp"
int OpenSocketHttp(lua_State* L);  // "socket.http"
int OpenIcap(lua_State* L);        // "icap" (its Lua text with a native helper)
int OpenClamd(lua_State* L);       // "clamd"
int OpenUnprotect(lua_State* L);   // "unprotect" (files encrypted at rest)
int OpenMysql(lua_State* L);       // "mysql"
int OpenSqlite3(lua_State* L);     // "sqlite3"

// The run's counters that modules count into (the ICAP requests), handed to a
// state by its owner and kept in the state's registry; `run` must outlive the
// state. Without one (the default) nothing is counted. REQUIRES: runs inside a
// protected call (it allocates in L).
void SetRunMetrics(lua_State* L, metrics::RunMetrics* run);
// The counters handed to L, or null. Raises nothing.
metrics::RunMetrics* RunMetricsOf(lua_State* L);

}  // namespace validator::modules
