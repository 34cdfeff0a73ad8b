/*
 * Compares and orders QuvQonId values, and maps their platform field to a type number through
 * kCodes. Every comparison first requires both ids to carry the completion mark in reserved[0]. It
 * then looks at the online handle, bounded by its array width, then the domain and region bytes
 * together, then the platform. A platform whose first byte is zero counts as unset.
 */
#include <cstring>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_id.h"

namespace {

constexpr size_t kCodeSize = sizeof(QuvQonId::platform);
constexpr size_t kOnlineIdChars = sizeof(QuvQonOnlineId::data);

// The codes of types 1 to 3, by type.
constexpr char kCodes[4][kCodeSize + 1] = {"", "ikra", "nyle", "drom"};

bool HasPlatform(const QuvQonId& id) {
  return id.platform[0] != '\0';
}
bool IsComplete(const QuvQonId& id) {
  return id.reserved[0] == kQuvQonIdComplete;
}

// The domain and the country, which lie side by side.
int CompareArea(const QuvQonId& a, const QuvQonId& b) {
  // Comparing the domain and region as one span relies on their being adjacent, and the assert
  // stops the build if that layout changes; the domain bytes come first, so they decide before the
  // region.
  static_assert(offsetof(QuvQonId, region) == offsetof(QuvQonId, domain) + sizeof a.domain);
  return std::memcmp(a.domain, b.domain, sizeof a.domain + sizeof a.region);
}

// Reduces a strncmp or memcmp result, whose magnitude is unspecified, to -1, 0 or 1.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

int32_t Canonicalize(QuvQonId* id, int32_t clear, int32_t type) {
  if (id == nullptr) return kQuvQonUtilErrorInvalidArgument;
  if (clear != 0) std::memset(id->platform, 0, kCodeSize);
  if (!IsComplete(*id)) return kQuvQonUtilErrorIncompleteId;
  // A platform already present is kept; only an empty one receives the code of `type`, so with
  // clear set a complete id ends up with exactly that type's code.
  if (!HasPlatform(*id)) std::memcpy(id->platform, kCodes[type], kCodeSize);
  return 0;
}

}  // namespace

int32_t quvQonGetPlatformType(const QuvQonId* id) {
  if (id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!HasPlatform(*id)) return kQuvQonPlatformTypeNone;
  for (int32_t type = kQuvQonPlatformTypeIkra; type <= kQuvQonPlatformTypeDrom; ++type) {
    // The whole code width must match; a platform matching none of the three codes gives
    // UNKNOWN_PLATFORM rather than None.
    if (std::memcmp(id->platform, kCodes[type], kCodeSize) == 0) return type;
  }
  return QUV_QON_MANAGER_ERROR_UNKNOWN_PLATFORM;
}

int32_t quvQonSetPlatformType(QuvQonId* id, int32_t type) {
  if (id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (type < kQuvQonPlatformTypeNone || type > kQuvQonPlatformTypeDrom)
    return QUV_QON_MANAGER_ERROR_UNKNOWN_PLATFORM;
  // Type 0's entry is all zero.
  std::memcpy(id->platform, kCodes[type], kCodeSize);
  return 0;
}

int32_t quvQonCmpQonId(const QuvQonId* a, const QuvQonId* b) {
  if (a == nullptr || b == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!IsComplete(*a) || !IsComplete(*b)) return kQuvQonUtilErrorIncompleteId;
  if (std::strncmp(a->handle.data, b->handle.data, kOnlineIdChars) != 0 || CompareArea(*a, *b) != 0)
    return kQuvQonUtilErrorIdMismatch;
  // Platforms are compared only when both ids have one, so an id without a platform equals the
  // same handle and area under any platform.
  if (HasPlatform(*a) && HasPlatform(*b) && std::memcmp(a->platform, b->platform, kCodeSize) != 0)
    return kQuvQonUtilErrorIdMismatch;
  return 0;
}

int32_t quvQonCmpOnlineId(const QuvQonOnlineId* a, const QuvQonOnlineId* b) {
  if (a == nullptr || b == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return std::strncmp(a->data, b->data, kOnlineIdChars) == 0 ? 0 : kQuvQonUtilErrorIdMismatch;
}

int32_t quvQonCmpQonIdInOrder(const QuvQonId* a, const QuvQonId* b, int32_t* order) {
  if (a == nullptr || b == nullptr || order == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!IsComplete(*a) || !IsComplete(*b)) return kQuvQonUtilErrorIncompleteId;
  int c = std::strncmp(a->handle.data, b->handle.data, kOnlineIdChars);
  if (c == 0) c = CompareArea(*a, *b);
  // For ordering, a missing platform stands in as the type-3 code: if only a lacks one, kCodes[3]
  // is compared with b's platform; if both lack one, c stays 0.
  if (c == 0 && (HasPlatform(*a) || HasPlatform(*b))) {
    const char* pa = HasPlatform(*a) ? a->platform : kCodes[kQuvQonPlatformTypeDrom];
    const char* pb = HasPlatform(*b) ? b->platform : kCodes[kQuvQonPlatformTypeDrom];
    c = std::memcmp(pa, pb, kCodeSize);
  }
  *order = Sign(c);
  return 0;
}

int32_t quvQonUtilCanonicalizeQonIdForNyle(QuvQonId* id, int32_t clear) {
  return Canonicalize(id, clear, kQuvQonPlatformTypeNyle);
}

int32_t quvQonUtilCanonicalizeQonIdForDrom(QuvQonId* id, int32_t clear) {
  return Canonicalize(id, clear, kQuvQonPlatformTypeDrom);
}
