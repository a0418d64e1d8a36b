/*
 * Runs Lua scripts in a fixture's state and compares what they return, as text, with the expected
 * values. The tests cover loading each listed module once, LuaSocket's Lua texts working together,
 * and the file system module on a real directory. Checks written as Lua asserts show up as a
 * result other than the expected one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules/testing/script_fixture.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
using testing::ScriptFixture;
using testing::Values;

// The first loop must finish before the second starts: requiring one module can load others, as
// mime does with mime.core, so a single loop would find some names already loaded.
TEST(ModuleSetTest, EveryBuiltModuleLoadsOnce) {
  ScriptFixture lua;
  EXPECT_EQ(lua.Run(R"(
    local names = {'json', 'lfs', 'ltn12', 'mime.core', 'mime', 'socket', 'socket.core', 'socket.except',
                   'socket.ftp', 'socket.headers', 'socket.http', 'socket.smtp', 'socket.tp', 'socket.url', 'icap'}
    for _, name in ipairs(names) do
      assert(package.loaded[name] == nil, name .. ' was loaded before any require')
      assert(type(package.preload[name]) == 'function', name .. ' is not registered')
    end
    for _, name in ipairs(names) do
      local m = require(name)
      assert(type(m) == 'table', name .. ' is not a table')
      assert(require(name) == m, name .. ' gave a second instance')
    end
    -- The helper text extends the core table itself.
    assert(require('socket') == require('socket.core'))
    -- A change made by one user of a module is seen by every other.
    require('ltn12').marker = 1
    assert(require('ltn12').marker == 1)
  )"),
            "");
}

// The pump pulls "hello" through the base64 filter into table t, which joins to "aGVsbG8=".
// Numbers and booleans are compared as text too, such as "2048" and "true".
TEST(ModuleSetTest, LuaSocketTexts) {
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(R"(
    local ltn12, mime, url = require('ltn12'), require('mime'), require('socket.url')
    local headers, socket = require('socket.headers'), require('socket')
    local parsed = url.parse('icap://user:pw@scanner.example:1344/avscan?x=1')
    local source = ltn12.source.chain(ltn12.source.string('hello'), mime.encode('base64'))
    local t = {}
    local sink = ltn12.sink.table(t)
    ltn12.pump.all(source, sink)
    return ltn12._VERSION, ltn12.BLOCKSIZE, mime.b64('hi there'), (mime.unb64('aGkgdGhlcmU=')),
           parsed.host, parsed.port, parsed.path, url.unescape('a%20b'), headers.canonic['content-type'],
           table.concat(t), type(socket.sourcet['by-length']), type(socket.sinkt['keep-open']),
           type(socket.try), socket.choose ~= nil
  )"),
            Values({"LTN12 1.0.3", "2048", "aGkgdGhlcmU=", "hi there", "scanner.example", "1344", "/avscan", "a b",
                    "Content-Type", "aGVsbG8=", "function", "function", "function", "true"}));
}

// The process id in the directory's name keeps parallel runs apart, and the first removal clears
// what an earlier process with the same id left. On the symbolic link, attributes follows it and
// reports "file", while symlinkattributes reports "link". The four functions at the end must raise
// an error, which pcall turns into the message that is compared.
TEST(ModuleSetTest, LfsWithoutLocking) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lfs_test." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval("local DIR = '" + dir.string() + R"('
    local lfs = require('lfs')
    assert(lfs.mkdir(DIR))
    io.open(DIR .. '/a', 'w'):close()
    assert(lfs.touch(DIR .. '/a', 0, 0))
    assert(lfs.attributes(DIR .. '/a', 'modification') == 0)
    assert(lfs.link(DIR .. '/a', DIR .. '/l', true))
    local names = {}
    for name in lfs.dir(DIR) do names[#names + 1] = name end
    table.sort(names)
    local r = {table.concat(names, ','), lfs.attributes(DIR, 'mode'), lfs.symlinkattributes(DIR .. '/l', 'mode'),
               lfs.attributes(DIR .. '/l', 'mode'), rawget(_G, 'lfs') == nil}
    for _, f in ipairs({'lock', 'unlock', 'lock_dir', 'setmode'}) do
      local ok, err = pcall(lfs[f], io.stdout)
      r[#r + 1] = f .. ': ' .. err
    end
    os.remove(DIR .. '/l')
    os.remove(DIR .. '/a')
    assert(lfs.rmdir(DIR))
    return unpack(r)
  )"),
            Values({".,..,a,l", "directory", "link", "file", "true", "lock: unimplemented function",
                    "unlock: unimplemented function", "lock_dir: unimplemented function",
                    "setmode: unimplemented function"}));
  // Cleans up when the script stopped before its own removals; otherwise the directory is already
  // gone and this does nothing.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace validator::modules
