/*
 * Compiles the worker's code here, so that including units only link.
 */
#include "transfer/lua_mode.h"

template class validator::script::LuaWorker<validator::transfer::TransferMode>;
