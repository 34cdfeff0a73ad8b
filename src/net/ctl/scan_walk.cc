// Scan results as the radio wrote them. Nothing here trusts the radio: every description is read
// within what is left of the buffer, its elements within the description, its name within 32
// bytes.
#include <algorithm>
#include <cstring>

#include "net/ctl/netctl_internal.h"

namespace {

// Size of a description's fixed head. Its elements start right after it, and its length word must
// cover at least this much.
constexpr size_t kFixed = sizeof(QuvWlanBssDescription);
constexpr uint32_t kMaxSsid = 32;
constexpr uint16_t kPrivacy = platform::netdrv::kWlanCapPrivacy;
constexpr uint8_t kAes = platform::netdrv::kWlanCipherAes;
constexpr uint8_t kTkip = platform::netdrv::kWlanCipherTkip;
constexpr uint8_t kWep = platform::netdrv::kWlanCipherWep40 | platform::netdrv::kWlanCipherWep104;
constexpr uint8_t kPsk = platform::netdrv::kWlanAkmPsk;

// The security that one element (RSN or WPA) announces.
int32_t FromElement(const QuvWlanSecurityElement& e, int32_t aes, int32_t tkip) {
  // AES is tested before TKIP, so an element offering both with PSK gives `aes`. Without PSK in
  // akm the result rests on the group cipher alone: 1 when it has a WEP bit, else 7.
  if ((e.pairwise & kAes) && (e.akm & kPsk)) return aes;
  if ((e.pairwise & kTkip) && (e.akm & kPsk)) return tkip;
  return (e.group & kWep) ? 1 : 7;
}

// AOSS entries in the order they are compared, with the security each stands for.
constexpr struct {
  // Entries are tried from the fourth down to the first, so when two entries carry the same name
  // the higher one, with its security, is chosen.
  int entry;
  int32_t security;
} kAossOrder[] = {{3, 4}, {2, 3}, {1, 1}, {0, 1}};

}  // namespace

// Each call copies the fixed head out with memcpy, so the buffer needs no alignment. It then
// advances at_ and left_ by the description's own length word and counts remaining_ down.
bool QuvNetScanWalk::Next(QuvWlanBssDescription* out, const uint8_t** elements,
                          uint32_t* element_length) {
  if (remaining_ == 0 || left_ < kFixed) return false;
  std::memcpy(out, at_, kFixed);
  size_t length = out->length;
  // A length below the head or past the buffer stops the walk for good. remaining_ is zeroed so
  // later calls return false too, and a length of 0 can never leave at_ in place forever.
  if (length < kFixed || length > left_) {
    remaining_ = 0;
    return false;
  }
  *elements = at_ + kFixed;
  *element_length = uint32_t(std::min<size_t>(out->ie_length, length - kFixed));
  // The element length above is capped by what follows the head (length 144 with ie_length 5000
  // gives 12), and the name length here by the 32-byte field, so callers may copy either in full.
  out->ssid_length = std::min(out->ssid_length, kMaxSsid);
  at_ += length;
  left_ -= length;
  remaining_--;
  return true;
}

int32_t _quv_net_detect_security(const QuvWlanBssDescription& d) {
  // Without the privacy bit the network is open even when it carries an RSN or WPA element. RSN is
  // then preferred over WPA, and privacy with neither gives 1.
  if (!(d.capability & kPrivacy)) return 0;
  if (d.rsn.present == 1) return FromElement(d.rsn, 6, 5);
  if (d.wpa.present == 1) return FromElement(d.wpa, 4, 3);
  return 1;
}

void _quv_net_scan_info(const QuvWlanBssDescription& d, const uint8_t* elements,
                        uint32_t element_length, uint64_t time, uint64_t time2,
                        QuvNetCtlScanInfo* info, uint8_t* out, uint32_t* length) {
  std::memset(info, 0, sizeof *info);
  uint32_t n = std::min(d.ssid_length, kMaxSsid);
  info->time = time;
  std::memcpy(info->bssid, d.bssid, sizeof info->bssid);
  std::memcpy(info->ssid, d.ssid, n);
  info->ssid_length = n;
  info->security = uint32_t(_quv_net_detect_security(d));
  info->quality = d.quality;
  info->rate = d.rate;
  info->channel = d.channel;
  info->time2 = time2;
  // *length is the caller's capacity on entry and the bytes copied on return. With no buffer, no
  // length or a capacity of 0, nothing is copied and *length is left as it was.
  if (out && length && *length != 0) {
    uint32_t copied = std::min(*length, element_length);
    if (copied) std::memcpy(out, elements, copied);
    *length = copied;
  }
}

int _quv_net_scan_bssids(const uint8_t* first, size_t size, uint32_t count, uint8_t (*out)[6],
                         int max) {
  QuvNetScanWalk walk(first, size, count);
  QuvWlanBssDescription d;
  const uint8_t* elements;
  uint32_t element_length;
  int n = 0;
  while (n < max && walk.Next(&d, &elements, &element_length))
    std::memcpy(out[n++], d.bssid, sizeof d.bssid);
  return n;
}

int _quv_net_scan_find(const uint8_t* first, size_t size, uint32_t count, const uint8_t* bssid,
                       uint64_t time, uint64_t time2, QuvNetCtlScanInfo* info, uint8_t* out,
                       uint32_t* length) {
  QuvNetScanWalk walk(first, size, count);
  QuvWlanBssDescription d;
  const uint8_t* elements;
  uint32_t element_length;
  while (walk.Next(&d, &elements, &element_length)) {
    if (std::memcmp(d.bssid, bssid, sizeof d.bssid) != 0) continue;
    _quv_net_scan_info(d, elements, element_length, time, time2, info, out, length);
    return 0;
  }
  return kQuvNetCtlErrorNoBssid;
}

int _quv_net_scan_first(const uint8_t* first, size_t size, uint32_t count, uint64_t time,
                        uint64_t time2, QuvNetCtlScanInfo* info, uint8_t* out, uint32_t* length) {
  QuvNetScanWalk walk(first, size, count);
  QuvWlanBssDescription d;
  const uint8_t* elements;
  uint32_t element_length;
  if (!walk.Next(&d, &elements, &element_length)) return kQuvNetCtlErrorNoSsidResult;
  _quv_net_scan_info(d, elements, element_length, time, time2, info, out, length);
  return 0;
}

int _quv_net_aoss_select(const uint8_t* first, size_t size, uint32_t count,
                         QuvNetCtlSettings* settings) {
  // Terminates each stored name at 32 so that strlen below stays inside its 33-byte field even
  // when the settings hold no terminator.
  for (QuvNetCtlAossEntry& e : settings->aoss) e.ssid[kMaxSsid] = '\0';
  QuvNetScanWalk walk(first, size, count);
  QuvWlanBssDescription d;
  const uint8_t* elements;
  uint32_t element_length;
  // Scan order decides first: the first AOSS-marked network that matches any entry wins, whatever
  // entry it matches. Settings stay unchanged when none matches.
  while (walk.Next(&d, &elements, &element_length)) {
    if (d.aoss != 1) continue;
    for (const auto& o : kAossOrder) {
      const QuvNetCtlAossEntry& e = settings->aoss[o.entry];
      if (std::strlen(e.ssid) != d.ssid_length ||
          std::memcmp(e.ssid, d.ssid, d.ssid_length) != 0)
        continue;
      std::memcpy(settings->ssid, e.ssid, kMaxSsid);
      settings->ssid[kMaxSsid] = '\0';
      settings->security = o.security;
      std::memcpy(settings->key, e.key, sizeof settings->key - 1);
      settings->key[sizeof settings->key - 1] = '\0';
      return 0;
    }
  }
  return kQuvNetCtlErrorNoAoss;
}
