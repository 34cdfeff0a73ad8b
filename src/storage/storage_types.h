// The storage layer's enumerations and its status record.
#pragma once

#include <cstdint>

namespace AbstractStorage {

// The back ends; Service::Load makes one of each.
enum ServiceType : int {
  kServiceLocal = 0,
  kServiceFacebook = 1,
  kServiceYoutube = 2,
  kServiceTwitter = 3,
};

// What an item is. Folder::Open also takes kItemAny: folders and contents alike.
enum ItemType : int {
  kItemAny = 0,
  kItemStorage = 1,
  kItemFolder = 2,
  kItemContent = 3,
};

// An item's status as the file system reports it (only the local back end fills it).
struct Stat {
  int64_t size;
  uint16_t mode;       // type and permission bits: 0x4000 directory, 0x8000 regular file
  int64_t changeTime;  // seconds since 1970-01-01 UTC
  int64_t accessTime;
  int64_t modifyTime;
};

}  // namespace AbstractStorage
