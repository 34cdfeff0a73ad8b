// Reading a game package's header into ObrPkgInformation, and the metadata of a new
// entitlement from the commerce web API. Static and stateless; callers bring their own record.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_pkg_information.h"

namespace obr {

class ObrReader;

struct ObrNewEntitlementMeta {
  obrstring m_packageUrl;
  obrstring m_name;
  obrstring m_iconUrl;
};

class ObrQonResolver {
 public:
  // How much of a package GetPkgInfo reads.
  static unsigned getPkgHeaderSize() { return 65536; }

  // Parses length bytes of a package header. 0; kQuvQonDrmErrNull; kQuvQonDrmErrShort (fewer
  // than 8192 bytes, entry data or the entry table beyond them, or a body offset and size whose
  // sum wraps where the package size is taken from them); kQuvQonDrmErrBadMagic;
  // kObrErrNotSupported (the word at 0x070 not 15, the word at 0x404 above 1, an unknown content
  // type); kObrErrNoAct (the word at 0x400 0 or above the word at 0x404); kObrErrBadContentId;
  // the entry lookup's codes. A failure may leave info partly filled.
  static int getPkgInfo(const unsigned char* header, unsigned long long length,
                        ObrPkgInformation& info);
  // Reads the first 65536 bytes (fewer for a shorter package) through the reader and parses
  // them: getPkgInfo's results, kObrErrNoMemory or the reader's error.
  static int GetPkgInfo(ObrReader& reader, ObrPkgInformation& info);
  // Fetches the entitlement (entitlementId not null) and takes its package URL, name and icon
  // URL: 0, or the fetch's error with meta unchanged.
  static int getNewEntitlementMeta(int userId, const char* entitlementId,
                                   ObrNewEntitlementMeta& meta);
};

}  // namespace obr
