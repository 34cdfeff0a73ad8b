// The local storage back end beside coreutils and findutils, in one run:
//  - 256 MiB written through LocalContent::Write in 64 KiB pieces, beside dd bs=64K writing as
//    much from /dev/zero; then each file read back, ours through LocalContent::Read in 64 KiB
//    pieces, dd's by dd bs=64K to /dev/null (both from the page cache);
//  - a folder of 10,000 files listed by LocalFolder::NextItem (an item per entry), beside
//    find -maxdepth 1 printing every entry to /dev/null.
// The storage layer runs over a 1 MiB heap like the daemon's; its use is printed before the work
// and after it (all items gone), with the peak in between. Each figure is the median of
// `rounds` turns.
//
//   storage_local [--size MiB] [--entries N] [--dir DIR] [--rounds N]
//                 (default: 256 MiB, 10000 entries, under $TMPDIR or /tmp, 5 rounds)
//
// Prints one line per figure: `name value` (MB/s are 10^6 bytes per second).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mox/heap_allocator.h"
#include "platform/path.h"
#include "storage/local_storage.h"
#include "storage/storage_manager.h"

namespace {

namespace as = AbstractStorage;

constexpr int kPiece = 64 * 1024;

class HeapAlloc : public as::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override { return heap.quv_mox_malloc(size); }
  void deallocate(void* p, void*) override { heap.quv_mox_free(p); }
  mox::memory::HeapAllocator heap{nullptr, 1048576, "QuvYolCoreAbsStorage"};
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] void Fail(const char* what, long code = 0) {
  std::fprintf(stderr, "storage_local: %s (0x%lx)\n", what, code);
  std::exit(1);
}

// Runs a program with its standard output on /dev/null; returns its wall time.
double RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[0].c_str());
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double WriteOurs(as::Folder& folder, const char* name, uint64_t bytes,
                 const std::vector<char>& piece) {
  std::shared_ptr<as::Content> content;
  if (folder.NewContent(as::string(name), &content) != 0) Fail("NewContent");
  double start = Now();
  int rc = content->Open(0x601, 0644);
  if (rc != 0) Fail("Open for writing", rc);
  for (uint64_t done = 0; done < bytes; done += kPiece) {
    int written = 0;
    rc = content->Write(piece.data(), kPiece, &written);
    if (rc != 0 || written != kPiece) Fail("Write", rc);
  }
  rc = content->Close();
  if (rc != 0) Fail("Close", rc);
  return Now() - start;
}

double ReadOurs(as::Storage& storage, const char* path, uint64_t bytes, std::vector<char>& piece) {
  std::shared_ptr<as::Content> content;
  if (storage.GetContent(as::string(path), &content) != 0) Fail("GetContent");
  double start = Now();
  int rc = content->Open(0, 0);
  if (rc != 0) Fail("Open for reading", rc);
  uint64_t total = 0;
  for (;;) {
    int got = 0;
    rc = content->Read(piece.data(), kPiece, &got);
    if (rc != 0) Fail("Read", rc);
    if (got == 0) break;
    total += uint64_t(got);
  }
  content->Close();
  double seconds = Now() - start;
  if (total != bytes) Fail("short read", long(total));
  return seconds;
}

double ListOurs(as::Storage& storage, const char* path, int entries) {
  double start = Now();
  std::shared_ptr<as::Folder> folder;
  if (storage.GetForder(as::string(path), &folder) != 0) Fail("GetForder");
  if (folder->Open(as::kItemAny) != 0) Fail("Folder Open");
  int contents = 0;
  std::shared_ptr<as::Item> item;
  while (folder->NextItem(&item) == 0) {
    if (item->GetType() == as::kItemContent) ++contents;
  }
  folder->Close();
  double seconds = Now() - start;
  if (contents != entries) Fail("listing", contents);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256;
  int entries = 10000;
  int rounds = 5;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--entries") == 0) entries = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = base + "/storage_local.XXXXXX";
  if (!mkdtemp(tmpl.data())) Fail("mkdtemp");
  const std::string root = tmpl;
  platform::SetRoot(root);
  std::filesystem::create_directories(root + "/user/list");
  for (int i = 0; i < entries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/user/list/f%05d.jpg", i);
    int fd = open((root + name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) Fail("making the listing");
    close(fd);
  }

  static HeapAlloc alloc;
  as::StorageManager* manager = as::StorageManager::GetInstance(alloc, nullptr);
  if (manager == nullptr || manager->Initialize() != 0) Fail("Initialize");
  if (manager->Load(as::kServiceLocal) != 0) Fail("Load");
  unsigned heap_before = alloc.heap.GetInUseSize();

  const uint64_t bytes = mib << 20;
  std::vector<char> piece(kPiece);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : piece) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  const std::string ours_file = root + "/user/ours.bin", dd_file = root + "/user/dd.bin";
  std::vector<double> write_ours, write_dd, read_ours, read_dd, list_ours, list_find;
  {
    std::shared_ptr<as::Storage> storage;
    if (manager->GetStorage(as::string("/user"), &storage) != 0) Fail("GetStorage");
    std::shared_ptr<as::Folder> top;
    if (storage->GetRootFolder(&top) != 0) Fail("GetRootFolder");
    // Before each write the previous file goes and everything dirty is written back, so that no
    // writer pays for another's write-back.
    auto fresh = [](const std::string& file) {
      std::filesystem::remove(file);
      sync();
    };
    const std::string count = "count=" + std::to_string(bytes / kPiece);
    for (int round = 0; round < rounds; ++round) {
      fresh(ours_file);
      write_ours.push_back(WriteOurs(*top, "ours.bin", bytes, piece));
      fresh(dd_file);
      write_dd.push_back(
          RunProgram({"dd", "if=/dev/zero", "of=" + dd_file, "bs=64K", count, "status=none"}));
      read_ours.push_back(ReadOurs(*storage, "/user/ours.bin", bytes, piece));
      read_dd.push_back(
          RunProgram({"dd", "if=" + dd_file, "of=/dev/null", "bs=64K", "status=none"}));
      list_ours.push_back(ListOurs(*storage, "/user/list", entries));
      list_find.push_back(RunProgram({"find", root + "/user/list", "-maxdepth", "1"}));
    }
  }
  unsigned heap_peak = alloc.heap.GetPeakSize();
  unsigned heap_after = alloc.heap.GetInUseSize();
  manager->Terminate();
  std::filesystem::remove_all(root);

  double mb = double(bytes) / 1e6;
  double listed = double(entries + 2);  // "." and ".." too
  struct Row {
    const char* name;
    double value;
  } rows[] = {
      {"storage-write-MB/s", mb / Median(write_ours)},
      {"dd-write-MB/s", mb / Median(write_dd)},
      {"storage-read-MB/s", mb / Median(read_ours)},
      {"dd-read-MB/s", mb / Median(read_dd)},
      {"storage-list-entries/s", listed / Median(list_ours)},
      {"find-list-entries/s", listed / Median(list_find)},
      {"write-vs-dd", Median(write_dd) / Median(write_ours)},
      {"read-vs-dd", Median(read_dd) / Median(read_ours)},
      {"list-vs-find", Median(list_find) / Median(list_ours)},
  };
  for (const Row& r : rows) std::printf("%s %.2f\n", r.name, r.value);
  std::printf("storage-heap-before-bytes %u\n", heap_before);
  std::printf("storage-heap-peak-bytes %u\n", heap_peak);
  std::printf("storage-heap-after-bytes %u\n", heap_after);
  return 0;
}
