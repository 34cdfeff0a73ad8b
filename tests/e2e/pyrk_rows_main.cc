// quvyolcore with its real rows and one more after them, "Caller", which stands where the update
// service will be: it serves the transfer service's download interface over the Unix socket
// "pyrk.sock" at the top of the root (QUV_ROOT), so that a test can register, follow, stop and
// start tasks of the running daemon. One command per connection, one answer line:
//
//   dak TOTAL N URL SAVE_PATH SIZE ...  ->  RC ID        (quvPyrkDownloadRegisterTaskDak)
//   progress ID                         ->  RC STATUS ERROR LENGTH TRANSFERRED LENGTH_TOTAL
//                                           TRANSFERRED_TOTAL INDEX COUNT
//   stop ID | start ID | unregister ID  ->  RC
//   query                               ->  RC N ID ...  (quvPyrkDownloadQueryTask, all tasks)
//
// RC is the call's result in hexadecimal. The row's term closes the socket and joins its thread.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/module_table.h"
#include "daemon/modules.h"
#include "platform/log.h"
#include "pyrk/service/quv_pyrk.h"

namespace {

int g_listener = -1;
int g_stop[2] = {-1, -1};
std::thread g_thread;

std::string Hex(int32_t rc) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", unsigned(rc));
  return text;
}

std::string Answer(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "dak") {
    uint64_t total = 0;
    unsigned count = 0;
    in >> total >> count;
    std::vector<std::string> texts(2 * count);
    std::vector<QuvPyrkDownloadItemParam> items(count);
    for (unsigned i = 0; i < count; ++i) {
      in >> texts[2 * i] >> texts[2 * i + 1] >> items[i].size;
      items[i].source = texts[2 * i].c_str();
      items[i].destination = texts[2 * i + 1].c_str();
      items[i].version = 1;
      items[i].sdkVersion = 1;
    }
    if (!in) return "bad request";
    QuvPyrkDownloadDakParam param{};
    param.subType = QUV_PYRK_TASK_SUB_TYPE_DAK;
    param.sourceType = 0;
    param.totalSize = total;
    param.title = "System software";
    param.items = items.data();
    param.itemCount = count;
    int32_t id = -1;
    int32_t rc = quvPyrkDownloadRegisterTaskDak(&param, &id);
    return Hex(rc) + " " + std::to_string(id);
  }
  if (command == "query") {
    QuvPyrkQueryTaskResult results[kQuvPyrkDownloadQueryMax];
    uint32_t n = 0;
    int32_t rc = quvPyrkDownloadQueryTask(0, kQuvPyrkDownloadQueryMax, QUV_PYRK_TASK_SUB_TYPE_ANY,
                                          QUV_PYRK_TASK_SORT_ORDER_QUEUE, QUV_PYRK_TASK_FILTER_ALL,
                                          &n, results);
    std::string out = Hex(rc);
    out += ' ';
    out += std::to_string(n);
    for (uint32_t i = 0; i < n; ++i) {
      out += ' ';
      out += std::to_string(results[i].taskId);
    }
    return out;
  }
  int32_t id = 0;
  if (!(in >> id)) return "bad request";
  if (command == "progress") {
    QuvPyrkTaskProgress p{};
    int32_t rc = quvPyrkDownloadGetProgress(id, &p);
    char text[256];
    std::snprintf(text, sizeof text,
                  "%x %u %d %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %u %u", unsigned(rc),
                  p.status, p.error_result, p.length, p.transferred, p.length_total,
                  p.transferred_total, p.num_index, p.num_total);
    return text;
  }
  if (command == "stop") return Hex(quvPyrkDownloadStopTask(id));
  if (command == "start") return Hex(quvPyrkDownloadStartTask(id));
  if (command == "unregister") return Hex(quvPyrkDownloadUnregisterTask(id));
  // The update service's events on the delivered image.
  if (command == "ready") return Hex(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, id, 0));
  if (command == "completed") {
    return Hex(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, id, 0));
  }
  return "bad request";
}

void Serve() {
  for (;;) {
    pollfd fds[2] = {{g_listener, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int client = accept(g_listener, nullptr, nullptr);
    if (client < 0) continue;
    std::string line;
    char c = 0;
    while (read(client, &c, 1) == 1 && c != '\n') line += c;
    std::string answer = Answer(line) + "\n";
    ssize_t ignored = write(client, answer.data(), answer.size());
    (void)ignored;
    close(client);
  }
}

int32_t CallerInit() {
  const char* root = std::getenv("QUV_ROOT");
  if (!root) return int32_t(0x80990004u);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = std::string(root) + "/pyrk.sock";
  if (path.size() >= sizeof address.sun_path) return int32_t(0x80990004u);
  std::strcpy(address.sun_path, path.c_str());
  unlink(path.c_str());
  g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(g_listener, 8) || pipe(g_stop)) {
    return int32_t(0x80990008u);
  }
  g_thread = std::thread(Serve);
  platform::Printf("[caller] serving %s\n", path.c_str());
  return 0;
}

int32_t CallerTerm() {
  ssize_t ignored = write(g_stop[1], "x", 1);
  (void)ignored;
  if (g_thread.joinable()) g_thread.join();
  close(g_listener);
  return 0;
}

}  // namespace

int main() {
  static std::array<quv::daemon::ModuleEntry, quv::daemon::kModuleCount + 1> rows;
  for (size_t i = 0; i < quv::daemon::kModuleCount; ++i) rows[i] = quv::daemon::kModuleTable[i];
  rows[quv::daemon::kModuleCount] = {"Caller", CallerInit, CallerTerm};
  return quv::daemon::DaemonMain(rows);
}
