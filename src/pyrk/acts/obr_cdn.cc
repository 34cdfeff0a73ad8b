/*
 * Builds content-server query strings. Pairs go into an ordered map, so join emits them in
 * ascending key order, each key and value percent-encoded and separated by "&". Both builders
 * append that text to the caller's string.
 */
#include "pyrk/acts/obr_cdn.h"

#include "pyrk/base/obr_http_url.h"
#include "pyrk/base/obr_qon_util.h"
#include "pyrk/base/obr_ut.h"

namespace obr {

void ObrCdnQuery::set(const char* key, const obrstring& value) {
  m_pairs[key] = value;
}

obrstring ObrCdnQuery::join() const {
  obrstring out;
  for (const auto& [key, value] : m_pairs) {
    if (!out.empty()) out += '&';
    out += ObrHttpUrl::encode(key.c_str());
    out += '=';
    out += ObrHttpUrl::encode(value.c_str());
  }
  return out;
}

int ObrCdn::getCdnQueryGamePkg(int32_t userId, obrstring& out) {
  ObrCdnQuery query;
  obrstring country;
  if (ObrQonUtil::getAccountCountry(userId, country) >= 0) query.set("country", country);
  obrstring hash;
  int rc = ObrQonUtil::getAccountIdHash(userId, hash);
  if (rc >= 0) query.set("q", hash);
  query.set("downloadType", "ob");
  out += query.join();
  // Only the hash lookup's result is returned. The query is appended even when that lookup failed,
  // just without "q".
  return rc;
}

int ObrCdn::getCdnQueryGamePatch(obrstring& out) {
  ObrCdnQuery query;
  obrstring product;
  int rc = ObrUT::getProductCode(product);
  if (rc >= 0) query.set("product", product);
  query.set("downloadType", "ob");
  out += query.join();
  return rc;
}

}  // namespace obr
