// The transfer benchmarks' service: a fresh folder under a base made the platform's root, with the
// task folder, the service heap and the parameter store ready; stored tasks as a registration
// writes them.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/path.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"

namespace pyrkbench {

// The root made, or empty after saying why on standard error under the program's name.
inline std::string StartServiceRoot(const std::string& base, const char* name) {
  std::string root = base + "/" + name + ".XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    std::fprintf(stderr, "%s: mkdtemp: %s\n", name, std::strerror(errno));
    return {};
  }
  platform::SetRoot(root);
  std::filesystem::create_directories(root + "/user/pyrk/task");
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0 ||
      obr::ObrParamBase::init(false) != 0) {
    std::fprintf(stderr, "%s: no service heap\n", name);
    return {};
  }
  return root;
}

// A task database with the keys a registration writes for its kind (1 download, 2 upload, 3 Tesvin)
// in the given state: 0 or the store's failure.
inline int WriteStoredTask(int id, int kind, int state = 1) {
  obr::ObrParamTransaction t(id);
  int rc = t.open();
  auto word = [&](obr::ObrParamKey key, int value) {
    if (rc == 0) rc = t.set(key, value);
  };
  auto wide = [&](obr::ObrParamKey key, unsigned long long value) {
    if (rc == 0) rc = t.set(key, value);
  };
  auto text = [&](obr::ObrParamKey key, const std::string& value) {
    if (rc == 0) rc = t.set(key, value.c_str());
  };
  word(100, kind);
  word(101, state);
  word(102, 0);
  word(104, 0);
  word(107, kind == 2 ? 1 : 6);
  wide(108, 0);
  word(109, state == 3 ? 4 : 0);
  word(114, 0);
  word(117, 1);
  wide(118, 63850000000000000ULL);
  word(120, 0);
  text(105, "A game of some length " + std::to_string(id));
  text(106, "/user/app/ABCD12345/icon0.png");
  word(500, 1);
  word(501, 0);
  wide(5002, 3ULL << 30);
  wide(5003, 0);
  if (kind != 2) {
    text(116, "XY0001-ABCD12345_00-0123456789ABCDEF");
    text(124, "ABCD12345");
    word(131, 1);
    text(5000, "http://cdn.example/ob/XY0001-ABCD12345_00-0123456789ABCDEF/app.pkg");
    text(133, "country=us&downloadType=ob&q=0123456789abcdef");
  }
  if (kind == 3) {
    word(410, 2);
    wide(403, ~0ULL);
    obr::obrvector<signed char> loci(400, 0);
    if (rc == 0) rc = t.set(405, loci);
  }
  if (kind == 2) {
    word(300, 1);
    text(5000, "/av_contents/photo/a.jpg");
  }
  if (rc == 0) rc = t.commit();
  return rc;
}

}  // namespace pyrkbench
