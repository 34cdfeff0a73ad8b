// The task parameter database beside SQLite (python3's sqlite3 module): durable single-value
// changes and full reads of a 60-key database, in the same run and the same folder.
//
//   pyrk_paramdb [--dir DIR] [--sets N] [--reads N]   (default: $TMPDIR or /tmp, 1000, 5000)
//
// Ours: each change is a one-shot set (a whole transaction: the copy rewritten, synced, the flag
// flipped, the folder synced); each read opens a reader and gets all 60 keys. SQLite: a table of
// the same 60 rows and values, synchronous=FULL, each UPDATE its own transaction, each read one
// SELECT of all rows on an open connection; once with the rollback journal (journal_mode=DELETE)
// and once with WAL.
//
// Prints one figure a line: `name value` (ops/s, or microseconds for the percentiles).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk_service_root.h"

namespace {

constexpr int kTask = 1;
constexpr int kKeys = 60;
constexpr obr::ObrParamKey kFirstKey = 1000;

// Keys 0-19 hold 4-byte words, 20-39 8-byte counters, 40-59 texts of 20 to 58 characters.
enum class Form { kWord, kCounter, kText };
Form FormOf(int k) {
  return k < 20 ? Form::kWord : k < 40 ? Form::kCounter : Form::kText;
}
std::string Text(int k) {
  std::string t = "http://cdn.example/p/" + std::to_string(k);
  t.resize(size_t(20 + (k - 40) * 2), 'x');
  return t;
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
  double set_ops, set_p50_us, set_p99_us, read_ops;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_paramdb: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

Figures RunOurs(int sets, int reads) {
  {
    obr::ObrParamTransaction t(kTask);
    int rc = t.open();
    for (int k = 0; rc == 0 && k < kKeys; ++k) {
      switch (FormOf(k)) {
        case Form::kWord:
          rc = t.set(kFirstKey + k, k);
          break;
        case Form::kCounter:
          rc = t.set(kFirstKey + k, 0ULL);
          break;
        case Form::kText:
          rc = t.set(kFirstKey + k, Text(k).c_str());
          break;
      }
    }
    if (rc == 0) rc = t.commit();
    if (rc != 0) Die("create", rc);
  }
  Figures f{};
  std::vector<double> latency;
  double start = Seconds();
  for (int i = 0; i < sets; ++i) {
    double t0 = Seconds();
    int rc =
        obr::ObrParamTransaction::set(kTask, kFirstKey + 20 + i % 20, (unsigned long long)(i + 1));
    latency.push_back((Seconds() - t0) * 1e6);
    if (rc != 0) Die("set", rc);
  }
  f.set_ops = sets / (Seconds() - start);
  f.set_p50_us = Percentile(latency, 0.5);
  f.set_p99_us = Percentile(latency, 0.99);

  start = Seconds();
  unsigned long long sum = 0;
  for (int i = 0; i < reads; ++i) {
    obr::ObrParamExtraction r(kTask);
    int rc = r.open();
    for (int k = 0; rc == 0 && k < kKeys; ++k) {
      switch (FormOf(k)) {
        case Form::kWord: {
          int v = 0;
          rc = r.get(kFirstKey + k, v);
          sum += unsigned(v);
          break;
        }
        case Form::kCounter: {
          unsigned long long v = 0;
          rc = r.get(kFirstKey + k, v);
          sum += v;
          break;
        }
        case Form::kText: {
          obr::obrstring v;
          rc = r.get(kFirstKey + k, v);
          sum += v.size();
          break;
        }
      }
    }
    if (rc != 0) Die("read", rc);
  }
  f.read_ops = reads / (Seconds() - start);
  if (sum == 0) Die("read nothing", 0);
  return f;
}

// The same work through python3's sqlite3; prints `name value` lines that are read back.
const char kSqliteScript[] = R"PY(
import sqlite3, sys, time
path, mode, sets, reads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=" + mode)
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE kv (key INTEGER PRIMARY KEY, value)")
db.execute("BEGIN")
for k in range(60):
    if k < 20:
        v = k
    elif k < 40:
        v = 0
    else:
        v = ("http://cdn.example/p/" + str(k)).ljust(20 + (k - 40) * 2, "x")[:20 + (k - 40) * 2]
    db.execute("INSERT INTO kv VALUES (?, ?)", (1000 + k, v))
db.execute("COMMIT")
lat = []
start = time.perf_counter()
for i in range(sets):
    t0 = time.perf_counter()
    db.execute("UPDATE kv SET value = ? WHERE key = ?", (i + 1, 1020 + i % 20))
    lat.append((time.perf_counter() - t0) * 1e6)
elapsed = time.perf_counter() - start
lat.sort()
print("set_ops", sets / elapsed)
print("set_p50_us", lat[len(lat) // 2])
print("set_p99_us", lat[min(len(lat) - 1, int(len(lat) * 0.99))])
start = time.perf_counter()
total = 0
for i in range(reads):
    rows = db.execute("SELECT key, value FROM kv").fetchall()
    total += len(rows)
elapsed = time.perf_counter() - start
assert total == 60 * reads
print("read_ops", reads / elapsed)
)PY";

Figures RunSqlite(const std::string& folder, const char* mode, int sets, int reads) {
  std::string script = folder + "/sqlite_bench.py";
  std::ofstream(script) << kSqliteScript;
  std::string db = folder + "/kv_" + mode + ".db";
  std::string cmd = "python3 '" + script + "' '" + db + "' " + mode + " " + std::to_string(sets) +
                    " " + std::to_string(reads);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) Die("python3", 0);
  std::map<std::string, double> values;
  char name[64];
  double value;
  while (std::fscanf(p, "%63s %lf", name, &value) == 2) values[name] = value;
  if (pclose(p) != 0 || values.size() != 4) Die("python3 sqlite3", 0);
  return {values["set_ops"], values["set_p50_us"], values["set_p99_us"], values["read_ops"]};
}

void Print(const char* name, const Figures& f) {
  std::printf("%s-set-ops/s %.0f\n", name, f.set_ops);
  std::printf("%s-set-p50-us %.0f\n", name, f.set_p50_us);
  std::printf("%s-set-p99-us %.0f\n", name, f.set_p99_us);
  std::printf("%s-read-ops/s %.0f\n", name, f.read_ops);
}

}  // namespace

int main(int argc, char** argv) {
  int sets = 1000;
  int reads = 5000;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--sets") == 0) sets = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--reads") == 0) reads = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_paramdb");
  if (root.empty()) return 1;
  Figures ours = RunOurs(sets, reads);
  Figures rollback = RunSqlite(root, "DELETE", sets, reads);
  Figures wal = RunSqlite(root, "WAL", sets, reads);
  obr::ObrParamBase::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);

  Print("pyrk-paramdb", ours);
  Print("sqlite-rollback", rollback);
  Print("sqlite-wal", wal);
  std::printf("pyrk-vs-rollback-set-x %.2f\n", ours.set_ops / rollback.set_ops);
  std::printf("pyrk-vs-rollback-read-x %.2f\n", ours.read_ops / rollback.read_ops);
  return 0;
}
