// What the transfer benchmarks ask before they register a download: the resource's length.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "pyrk/base/obr_http.h"

namespace pyrkbench {

// The resource's length from a HEAD request on the shared client: 0, the first failure, or the
// status when it is not 200.
inline int LengthOf(const char* url, uint64_t& length) {
  obr::ObrHttpTransaction head(*obr::ObrHttpClient::shared());
  int rc = head.create(url, "HEAD", nullptr);
  if (rc == 0) rc = head.sendRequest(nullptr, 0);
  int status = 0;
  if (rc == 0) rc = head.getStatusCode(status);
  if (rc == 0 && status != 200) rc = status;
  if (rc == 0) rc = head.getContentLength(length);
  head.destroy();
  return rc;
}

// One URL of a list file, with the item's name (the URL's last path element) and its destination
// under "/update/".
struct ListedItem {
  std::string url, name, destination;
  uint64_t length = 0, stored = 0;
};

// The URLs of a list file, one a line (empty lines skipped).
inline std::vector<ListedItem> ReadList(const char* path) {
  std::vector<ListedItem> items;
  std::ifstream list(path);
  for (std::string url; std::getline(list, url);) {
    if (url.empty()) continue;
    ListedItem item;
    item.url = url;
    item.name = url.substr(url.rfind('/') + 1);
    item.destination = "/update/" + item.name;
    items.push_back(item);
  }
  return items;
}

}  // namespace pyrkbench
