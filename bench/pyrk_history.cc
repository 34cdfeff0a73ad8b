// Durable appends to the transfer history beside SQLite (python3's sqlite3 module), in the same
// run and the same folder, with the store already holding 1,000 and then 10,000 records.
//
//   pyrk_history [--dir DIR] [--appends N]   (default: $TMPDIR or /tmp, 200)
//
// Ours: each append is ObrHistory::add (the whole copy rewritten, synced, the flag flipped, the
// folder synced), so its cost grows with the records held. SQLite: a table of the same records
// (task, user, event, tick, flags), synchronous=FULL with the rollback journal, each INSERT its
// own transaction. Both stores are filled to the size first, outside the timing.
//
// Prints one figure a line: `name ops/s`, and the ratio of ours to SQLite's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_history.h"

namespace {

using History = obr::ObrHistory::History;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_history: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

History Record(int i) {
  History h{};
  h.taskId = 0x100 + i % 5000;
  h.userId = 0x10000000 + i % 4;
  h.eventType = 3 + i % 12;
  h.tick = 63800000000000000ull + uint64_t(i) * 1000000;
  h.flags = 1;
  return h;
}

// The store holding `held` records (written as one copy, outside the timing), then `appends`
// timed adds: ops/s.
double RunOurs(const std::string& root, const char* folder, int held, int appends) {
  std::filesystem::create_directories(root + folder);
  {
    std::ofstream f(root + folder + "/d0.pdb", std::ios::binary);
    const uint32_t header[2] = {obr::ObrHistoryParamBase::kMagic,
                                obr::ObrHistoryParamBase::kVersion};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    for (int i = 0; i < held; ++i) {
      History h = Record(i);
      f.write(reinterpret_cast<const char*>(&h), sizeof h);
    }
  }
  obr::ObrHistory store(folder);
  double start = Seconds();
  for (int i = 0; i < appends; ++i) {
    int rc = store.add(Record(held + i));
    if (rc != 0) Die("add", rc);
  }
  double ops = appends / (Seconds() - start);
  obr::obrvector<History> all;
  int rc = store.get(all);
  if (rc != 0 || all.size() != size_t(held + appends)) Die("read back", rc);
  return ops;
}

const char kSqliteScript[] = R"PY(
import sqlite3, sys, time
path, held, appends = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def record(i):
    return (0x100 + i % 5000, 0x10000000 + i % 4, 3 + i % 12, 63800000000000000 + i * 1000000, 1)
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=DELETE")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE history (task INTEGER, user INTEGER, event INTEGER, tick INTEGER, flags INTEGER)")
db.execute("BEGIN")
db.executemany("INSERT INTO history VALUES (?, ?, ?, ?, ?)", (record(i) for i in range(held)))
db.execute("COMMIT")
start = time.perf_counter()
for i in range(appends):
    db.execute("INSERT INTO history VALUES (?, ?, ?, ?, ?)", record(held + i))
elapsed = time.perf_counter() - start
assert db.execute("SELECT COUNT(*) FROM history").fetchone()[0] == held + appends
print(appends / elapsed)
)PY";

double RunSqlite(const std::string& root, int held, int appends) {
  std::string script = root + "/sqlite_history.py";
  std::ofstream(script) << kSqliteScript;
  std::string db = root + "/history_" + std::to_string(held) + ".db";
  std::string cmd = "python3 '" + script + "' '" + db + "' " + std::to_string(held) + " " +
                    std::to_string(appends);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) Die("python3", 0);
  double ops = 0;
  int got = std::fscanf(p, "%lf", &ops);
  if (pclose(p) != 0 || got != 1) Die("python3 sqlite3", 0);
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  int appends = 200;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--appends") == 0) appends = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = base + "/pyrk_history.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("pyrk_history: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  platform::SetRoot(root);
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0) {
    std::fprintf(stderr, "pyrk_history: no service heap\n");
    return 1;
  }
  for (int held : {1000, 10000}) {
    std::string folder = "/user/pyrk/history/h" + std::to_string(held);
    double ours = RunOurs(root, folder.c_str(), held, appends);
    double sqlite = RunSqlite(root, held, appends);
    std::printf("pyrk-history-%d-append-ops/s %.0f\n", held, ours);
    std::printf("sqlite-full-%d-insert-ops/s %.0f\n", held, sqlite);
    std::printf("pyrk-vs-sqlite-%d-x %.2f\n", held, ours / sqlite);
  }
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);
  return 0;
}
