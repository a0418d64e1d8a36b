/*
 * Instantiates LuaWorker for TransferMode explicitly, so its members are compiled here.
 */
#include "script/transfer_mode.h"

namespace validator::script {

template class LuaWorker<TransferMode>;

}  // namespace validator::script
