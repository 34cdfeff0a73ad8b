// quvyolcore: the background service daemon of the auxiliary processor.
#include "daemon/module_table.h"
#include "daemon/modules.h"

int main(int, char**) {
  return quv::daemon::DaemonMain(quv::daemon::kModuleTable);
}
