// Query strings of content-server requests. A registration stores the account part for its task
// (key 133), and an act builds the whole query for a URL it is about to fetch
// (ObrAct::getCdnQuery) and hands it to its reader. A query is key=value pairs joined by "&",
// keys in byte-wise ascending order, keys and values percent-encoded (ObrHttpUrl::encode).
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace obr {

// The pairs of one query: one value per key, kept in byte-wise key order.
class ObrCdnQuery {
 public:
  // Sets or replaces the key's value.
  void set(const char* key, const obrstring& value);
  // The pairs as "key=value" joined by "&", both sides percent-encoded; "" without pairs.
  obrstring join() const;

 private:
  obrmap<obrstring, obrstring> m_pairs;
};

class ObrCdn {
 public:
  // Appends (no separator) "country" (the user's account country), "downloadType" = "ob" and
  // "q" (the user's account-id hash); a pair whose lookup fails is left out. The account-hash
  // lookup's result: negative when it failed, and then the text is not to be stored.
  static int getCdnQueryGamePkg(int32_t userId, obrstring& out);
  // Appends "downloadType" = "ob" and "product" (the product code, registry key 0x2F447EA1 as
  // "%04X"). The product-code lookup's result.
  static int getCdnQueryGamePatch(obrstring& out);
};

}  // namespace obr
