// One download through the transfer service's HTTP layer, the way a download act reads its
// source: an ObrHttpReader on the shared client opened at the offset already stored, read in
// pieces of 64 KiB, each written exactly as delivered. When OUT already holds a prefix, the
// download resumes from its length (a Range request), so that a harness can run it beside
// `curl -o` and `curl -C -` on the same URL (bench/pyrk_download_compare does):
//
//   pyrk_download [--ca PEM] URL OUT
//
// --ca names a PEM file of the root to trust for an https URL: it becomes the built-in CA list
// of a device root made for the run, which is where the daemon's transfers find their roots. Exits with 0 only when the body arrived whole.
// Prints "pyrk_download bytes <n>" (the bytes this run wrote) and "pyrk_download MB/s <x>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"
#include "ssl/ca_list_format.h"
#include "tools/calist_writer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_reader.h"

// Connection control is not part of this program: the network has its address and no proxy.
extern "C" int32_t quvNetCtlGetStateHul(int* state) {
  *state = 3;
  return 0;
}
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  std::memset(info, 0, sizeof *info);
  return 0;
}

namespace {

constexpr uint64_t kPiece = 64 * 1024;  // what a download act reads at once

int Usage() {
  std::fprintf(stderr, "usage: pyrk_download [--ca PEM] URL OUT\n");
  return 2;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--ca") == 0) {
    ca = argv[i + 1];
    i += 2;
  }
  if (argc - i != 2) return Usage();
  const char* url = argv[i];
  const char* out = argv[i + 1];
  std::string device_root;
  if (!ca.empty()) {
    std::ifstream in(ca);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string temp = (std::filesystem::temp_directory_path() / "pyrk_download.XXXXXX").string();
    std::string error;
    if (mkdtemp(temp.data()) == nullptr) {
      std::perror("pyrk_download: mkdtemp");
      return 1;
    }
    device_root = temp;
    if (!quvtools::WriteCaList(device_root + quv::ssl::kCaListPath,
                               device_root + quv::ssl::kCaTablePath, {{1, 0x01, pem.str()}},
                               &error)) {
      std::fprintf(stderr, "pyrk_download: %s: %s\n", ca.c_str(), error.c_str());
      std::filesystem::remove_all(device_root);
      return 2;
    }
    setenv("QUV_ROOT", device_root.c_str(), 1);
  }

  int fd = open(out, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || lseek(fd, st.st_size, SEEK_SET) < 0) {
    std::perror(out);
    return 1;
  }
  int64_t offset = st.st_size;

  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0 ||
      quvNetInit() != 0 || obr::ObrHttp::init(-1, -1) != 0) {
    std::fprintf(stderr, "pyrk_download: set-up failed\n");
    return 1;
  }
  std::vector<char> buf(kPiece);
  long long bytes = 0;
  bool whole = false;
  auto start = std::chrono::steady_clock::now();
  {
    obr::ObrHttpReader reader(nullptr);
    int rc = reader.open(url, offset);
    if (rc < 0) std::fprintf(stderr, "pyrk_download: open: 0x%08x\n", unsigned(rc));
    for (uint64_t n = 0; rc == 0;) {
      rc = reader.read(buf.data(), kPiece, &n);
      if (rc < 0) {
        std::fprintf(stderr, "pyrk_download: read: 0x%08x\n", unsigned(rc));
      } else if (n == 0) {
        uint64_t length = 0;
        // Without a length the body's end is all there is to go by.
        whole = reader.getLength(&length) < 0 || int64_t(length) == offset + bytes;
        break;
      } else if (!WriteAll(fd, buf.data(), size_t(n))) {
        std::perror("pyrk_download: write");
        rc = -1;
      } else {
        bytes += (long long)n;
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (close(fd) != 0) whole = false;
  obr::ObrHttp::term();
  if (!device_root.empty()) std::filesystem::remove_all(device_root);
  std::printf("pyrk_download bytes %lld\n", bytes);
  std::printf("pyrk_download MB/s %.1f\n", double(bytes) / 1e6 / seconds);
  return whole ? 0 : 1;
}
