// The transfer benchmarks' service: a fresh folder under a base made the platform's root, with the
// task folder, the service heap and the parameter store ready.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/path.h"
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

}  // namespace pyrkbench
