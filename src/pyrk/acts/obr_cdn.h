// Query strings of content-server requests. A registration stores the one for its task (key 133)
// and the acts append it to the content URLs they fetch. The strings are key=value pairs joined
// by "&", keys in ascending order, keys and values percent-encoded.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrCdn {
 public:
  // "country" (the user's account country), "downloadType" = "ob", "q" (the user's account-id
  // hash); a pair whose lookup fails is left out. The account-hash lookup's result: negative
  // when it failed, and then the string is not to be used.
  static int getCdnQueryGamePkg(int32_t userId, obrstring& out);
  // "downloadType" = "ob" and "product" (the product code). The product-code lookup's result.
  static int getCdnQueryGamePatch(obrstring& out);
};

}  // namespace obr
