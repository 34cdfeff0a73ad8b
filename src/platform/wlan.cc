/*
 * Simulates a wireless driver for two interfaces, a station (wlan0) and an access point (wlan1),
 * answering control codes from an in-memory list of networks and a State record that tests read
 * back. Control checks that the interface name is one of the two and exists on the host, then
 * serves the code under the Sim mutex. Each handler parses the caller's buffer, which starts with
 * a header of input and output lengths, and writes its answer over the same buffer. Scans and
 * joins render networks as fixed descriptions followed by information elements built from their
 * security settings. Keys kept for networks and copied from requests are zeroed before their
 * memory is dropped.
 */
#include "platform/wlan.h"

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/errno.h"
#include "platform/iflist.h"
#include "platform/log.h"
#include "platform/netdrv.h"

namespace platform::wlan {
namespace {

namespace nd = platform::netdrv;

constexpr char kStation[] = "wlan0";
constexpr char kAccessPoint[] = "wlan1";
constexpr uint8_t kDefaultApChannel = 6;
constexpr uint32_t kFirmware = 0x00010002, kHardware = 1;
constexpr char kDeviceName[] = "yolwlan";
// These are the largest patterns a wake request may carry: the size of the pattern array in the
// matching info record.
constexpr size_t kMaxWakePattern = sizeof(QuvWlanWakeOnWlanInfo::pattern);
constexpr size_t kMaxWoxPattern = sizeof(QuvWlanWoxEmuSet::pattern);

// A scan's filter: the channels and names it asks for.
struct Filter {
  std::vector<uint8_t> channels;   // empty: all
  std::vector<std::string> names;  // empty: every network that is not hidden
};

struct Sim {
  std::mutex mutex;
  std::vector<Network> air;
  State state;
  // Bit mask of the start options the access point accepts; ApStart refuses any option bit outside
  // it, and 0xFF accepts all eight.
  uint8_t supported_ap_options = 0xFF;
  // Saved by a background-scan start and reused by every later query until another start replaces
  // it.
  Filter background;
};

Sim& S() {
  // Created on first use and never destroyed.
  static Sim* sim = new Sim();
  return *sim;
}

void Wipe(std::string& s) {
  // explicit_bzero is not optimized away, so the key bytes are overwritten before clear() drops
  // them.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

void WipeKeys(Network& n) {
  Wipe(n.wep_key);
  Wipe(n.passphrase);
  Wipe(n.psk);
}

bool InterfaceFlags(const char* name, short* flags) {
  // The socket serves only as a handle for the interface ioctl and is closed on both outcomes.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IF_NAMESIZE - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) *flags = ifr.ifr_flags;
  close(s);
  return ok;
}

void HardwareAddress(const char* name, uint8_t out[6]) {
  // Zeroed first, so a missing interface or a failed ioctl yields a zeroed address rather than
  // leftover bytes.
  std::memset(out, 0, 6);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IF_NAMESIZE - 1);
  if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
  close(s);
}

// 0 when the interface exists and is up, else the refusal.
int NeedUp(const char* name) {
  short flags = 0;
  // Example: a name with no interface gives -kENXIO, and an interface that exists but is down
  // gives -kENETDOWN.
  if (!InterfaceFlags(name, &flags)) return -kENXIO;
  return (flags & IFF_UP) ? 0 : -kENETDOWN;
}

uint8_t SecurityOf(const Network& n) {
  // Without the privacy bit the network counts as open whatever its WPA and RSN flags; with it,
  // either flag means WPA, otherwise WEP.
  if (!(n.capability & nd::kWlanCapPrivacy)) return nd::kWlanSecurityNone;
  return (n.wpa || n.rsn) ? nd::kWlanSecurityWpa : nd::kWlanSecurityWep;
}

std::string Ssid(const uint8_t* bytes, uint32_t length) {
  // Lengths above 32 are cut to 32, so at most 32 bytes are read.
  return std::string(reinterpret_cast<const char*>(bytes), std::min<uint32_t>(length, 32));
}

// --- Information elements -----------------------------------------------------------------------

void AddSuite(std::string& ie, const char oui[3], uint8_t type) {
  ie.append(oui, 3);
  ie.push_back(char(type));
}

// Maps a single cipher bit to the suite type byte written in the element; other bits give 0, which
// the pairwise loop skips.
uint8_t CipherType(uint8_t bit) {
  switch (bit) {
    case nd::kWlanCipherWep40:
      return 1;
    case nd::kWlanCipherTkip:
      return 2;
    case nd::kWlanCipherAes:
      return 4;
    case nd::kWlanCipherWep104:
      return 5;
    default:
      return 0;
  }
}

// The body of a WPA or RSN element: version, group suite, pairwise suites, key management.
std::string SecurityBody(const char oui[3], uint8_t group, uint8_t pairwise, uint8_t akm) {
  // Version 1 is written as two little-endian bytes, as are the two suite counts below.
  std::string b;
  b.push_back(1);
  b.push_back(0);
  uint8_t g = 0;
  // Only the lowest set group bit is used, because the element carries one group suite; a group of
  // 0 writes suite type 0.
  for (uint8_t bit = 1; bit && !g; bit <<= 1)
    if (group & bit) g = bit;
  AddSuite(b, oui, CipherType(g));
  std::string suites;
  int n = 0;
  // Pairwise bits without a suite type are neither appended nor counted, so the count matches the
  // suites that follow it.
  for (uint8_t bit = 1; bit; bit <<= 1)
    if ((pairwise & bit) && CipherType(bit)) {
      AddSuite(suites, oui, CipherType(bit));
      ++n;
    }
  b.push_back(char(n));
  b.push_back(0);
  b += suites;
  suites.clear();
  n = 0;
  // PSK is written as key-management type 2 and 802.1X as type 1; both can appear together.
  for (uint8_t bit : {nd::kWlanAkm8021x, nd::kWlanAkmPsk})
    if (akm & bit) {
      AddSuite(suites, oui, bit == nd::kWlanAkmPsk ? 2 : 1);
      ++n;
    }
  b.push_back(char(n));
  b.push_back(0);
  b += suites;
  return b;
}

void AddElement(std::string& ies, uint8_t id, const std::string& body) {
  ies.push_back(char(id));
  // The length field is one byte, so a body longer than 255 bytes is cut to 255.
  ies.push_back(char(std::min<size_t>(body.size(), 255)));
  ies.append(body, 0, std::min<size_t>(body.size(), 255));
}

std::string InformationElements(const Network& n) {
  static constexpr char kRsnOui[3] = {0x00, 0x0F, char(0xAC)};
  static constexpr char kWpaOui[3] = {0x00, 0x50, char(0xF2)};
  std::string ies;
  // Elements 0, 1 and 3 are always written, followed by 48 and 221 when RSN or WPA is set, and
  // then extra_ies appended as stored.
  AddElement(ies, 0, n.ssid.substr(0, 32));
  AddElement(ies, 1, std::string("\x82\x84\x8b\x96\x0c\x12\x18\x24", 8));
  AddElement(ies, 3, std::string(1, char(n.channel)));
  if (n.rsn) AddElement(ies, 48, SecurityBody(kRsnOui, n.rsn_group, n.rsn_pairwise, n.rsn_akm));
  if (n.wpa) {
    // The vendor element starts with the WPA OUI and a type byte of 1, then the same body layout
    // that the RSN element uses.
    std::string body(kWpaOui, 3);
    body.push_back(1);
    AddElement(ies, 221, body + SecurityBody(kWpaOui, n.wpa_group, n.wpa_pairwise, n.wpa_akm));
  }
  return ies + n.extra_ies;
}

// Writes the network's description into `out` when it fits in `room`; returns its length or 0.
// Without `elements` only the fixed part is written.
size_t Describe(const Network& n, uint8_t* out, size_t room, bool elements = true) {
  std::string ies = elements ? InformationElements(n) : std::string();
  // Elements that would push the 16-bit length past 0xFFFF are dropped whole, not cut.
  if (ies.size() > 0xFFFF - sizeof(QuvWlanBssDescription)) ies.resize(0);
  // Rounded up to a multiple of 4. Example: a 100-byte fixed part with 10 bytes of elements gives
  // (100 + 10 + 3) & ~3 = 112.
  size_t length = (sizeof(QuvWlanBssDescription) + ies.size() + 3) & ~size_t(3);
  // Nothing is written when the description does not fit; callers use the 0 to stop a scan or to
  // retry without elements.
  if (length > room) return 0;
  QuvWlanBssDescription d{};
  d.length = uint16_t(length);
  d.ie_length = uint16_t(ies.size());
  d.ssid_length = uint32_t(std::min<size_t>(n.ssid.size(), 32));
  std::memcpy(d.ssid, n.ssid.data(), d.ssid_length);
  std::memcpy(d.bssid, n.bssid.data(), 6);
  d.channel = n.channel;
  d.aoss = n.aoss ? 1 : 0;
  d.capability = n.capability;
  d.quality = n.quality;
  d.rate = n.rate;
  d.wpa = {uint8_t(n.wpa ? 1 : 0), {}, n.wpa_group, n.wpa_pairwise, n.wpa_akm, {}};
  d.rsn = {uint8_t(n.rsn ? 1 : 0), {}, n.rsn_group, n.rsn_pairwise, n.rsn_akm, {}};
  // The padding past the elements is zeroed, so no earlier buffer bytes are returned.
  std::memset(out, 0, length);
  std::memcpy(out, &d, sizeof d);
  std::memcpy(out + sizeof d, ies.data(), ies.size());
  return length;
}

// --- Scans ---------------------------------------------------------------------------------------

int ReadFilter(const void* data, uint32_t size, Filter* f) {
  QuvWlanScanRequest r;
  // The request must hold its fixed part and declare an input length within the buffer, and both
  // counts are bounded before either is used.
  if (size < sizeof r) return -kEINVAL;
  std::memcpy(&r, data, sizeof r);
  if (r.header.input_length < sizeof r || r.header.input_length > size) return -kEINVAL;
  if (r.channel_count > sizeof r.channels || r.ssid_count > uint32_t(nd::kWlanMaxScanSsids))
    return -kEINVAL;
  // An optional data block must be within the driver's limit and fit inside the declared input
  // after the fixed part.
  if ((r.flags & nd::kWlanScanData) &&
      (r.data_length > nd::kWlanMaxDataBlock || sizeof r + r.data_length > r.header.input_length))
    return -kEINVAL;
  f->channels.assign(r.channels, r.channels + r.channel_count);
  f->names.clear();
  for (uint32_t i = 0; i < r.ssid_count; ++i)
    f->names.push_back(Ssid(r.ssids[i].ssid, r.ssids[i].length));
  return 0;
}

bool Matches(const Network& n, const Filter& f) {
  if (!f.channels.empty() &&
      std::find(f.channels.begin(), f.channels.end(), n.channel) == f.channels.end())
    return false;
  // With no names asked for, hidden networks are left out. A request that names them finds them,
  // matched on the first 32 bytes of the SSID.
  if (f.names.empty()) return !n.hidden;
  return std::find(f.names.begin(), f.names.end(), n.ssid.substr(0, 32)) != f.names.end();
}

// Writes the networks that match into the buffer: the count at 8, the descriptions from 12.
int ScanInto(Sim& s, const Filter& f, void* data, uint32_t size, uint32_t room) {
  auto* buffer = static_cast<uint8_t*>(data);
  // The usable space is the smaller of the header's output length and the real buffer size, so a
  // header that claims more room than the buffer has is not followed.
  uint32_t limit = std::min(room, size);
  if (limit < sizeof(QuvWlanScanResult)) return -kEINVAL;
  size_t at = sizeof(QuvWlanScanResult);
  uint32_t count = 0;
  for (const Network& n : s.air) {
    if (!Matches(n, f)) continue;
    size_t length = Describe(n, buffer + at, limit - at);
    // Networks are written in air order, and the first one that does not fit ends the scan even if
    // a later, smaller one would fit.
    if (!length) break;  // the rest does not fit
    at += length;
    ++count;
  }
  // Only the count field is written; the header the caller sent stays in place.
  std::memcpy(buffer + offsetof(QuvWlanScanResult, count), &count, sizeof count);
  // Counted for every completed scan, including one that found nothing and each background query.
  s.state.scans++;
  return 0;
}

int Scan(Sim& s, const char* name, void* data, uint32_t size) {
  // The interface is checked before the request is parsed, so a down interface reports -kENETDOWN
  // even for a malformed buffer.
  if (int rc = NeedUp(name)) return rc;
  Filter f;
  if (int rc = ReadFilter(data, size, &f)) return rc;
  QuvWlanHeader h;
  std::memcpy(&h, data, sizeof h);
  Printf("[yoldev] %s scan: %zu names, %zu channels\n", name, f.names.size(), f.channels.size());
  return ScanInto(s, f, data, size, h.output_length);
}

// --- Joins ---------------------------------------------------------------------------------------

// 0 when the settings may join the network, else the driver's refusal.
int32_t CheckKeys(const Network& n, const QuvWlanBssSettings& b) {
  uint8_t want = SecurityOf(n);
  // WPA2 requests are compared as WPA because SecurityOf reports RSN networks as WPA. For example,
  // a Wpa2Network joined with WPA2 passes this check.
  uint8_t asked = b.security == nd::kWlanSecurityWpa2 ? uint8_t(nd::kWlanSecurityWpa) : b.security;
  if (asked != want) return nd::kWlanErrorSecurity;
  if (want == nd::kWlanSecurityWep) {
    // A shared-key WEP network also needs auth mode 1.
    if (n.wep_shared_key && b.auth != 1) return nd::kWlanErrorAuth;
    // Key class 1 means a 5-byte key and any other class means 13; only the first key slot is
    // compared.
    size_t length = b.wep_key_class == 1 ? 5 : 13;
    if (n.wep_key.size() != length || std::memcmp(b.wep_keys[0], n.wep_key.data(), length) != 0)
      return nd::kWlanErrorAuth;
  } else if (want == nd::kWlanSecurityWpa) {
    // key_form picks whether the request carries the raw PSK or the passphrase; a network with
    // nothing stored in that form refuses every key.
    const std::string& key = b.key_form == nd::kWlanKeyPsk ? n.psk : n.passphrase;
    if (key.empty() || b.key_length != key.size() || b.key_length > sizeof b.key ||
        std::memcmp(b.key, key.data(), key.size()) != 0)
      return nd::kWlanErrorKey;
  }
  return 0;
}

// The strongest network of the request's name (infrastructure or ad hoc); null when none.
const Network* Find(const Sim& s, const QuvWlanBssSettings& b, bool adhoc) {
  std::string ssid = Ssid(b.ssid, b.ssid_length);
  const Network* best = nullptr;
  for (const Network& n : s.air) {
    bool ibss = (n.capability & nd::kWlanCapIbss) != 0;
    if (ibss != adhoc || n.ssid.substr(0, 32) != ssid) continue;
    // A request channel of 0 matches any channel.
    if (b.channel && n.channel != b.channel) continue;
    // Only strictly higher quality replaces the best, so on a tie the earlier network in the air
    // list wins.
    if (!best || n.quality > best->quality) best = &n;
  }
  return best;
}

// Joins the network that the request at the start of `data` names; the answer goes to data + 8.
int Join(Sim& s, const char* name, void* data, uint32_t size, uint32_t min_length, bool adhoc) {
  if (std::strcmp(name, kStation) != 0) return -kENXIO;
  if (int rc = NeedUp(name)) return rc;
  if (size < min_length) return -kEINVAL;
  QuvWlanHeader h;
  std::memcpy(&h, data, sizeof h);
  // The declared input must cover min_length and lie within the buffer.
  if (h.input_length < min_length || h.input_length > size) return -kEINVAL;
  QuvWlanBssSettings b;
  std::memcpy(&b, static_cast<uint8_t*>(data) + sizeof h, sizeof b);
  const Network* n = b.ssid_length <= sizeof b.ssid ? Find(s, b, adhoc) : nullptr;
  std::string ssid = Ssid(b.ssid, b.ssid_length);
  // Checked in this order: an oversized SSID length, then no matching network, then the keys.
  int32_t refused = b.ssid_length > sizeof b.ssid ? -kEINVAL
                    : !n                          ? nd::kWlanErrorNotFound
                                                  : CheckKeys(*n, b);
  // Saved before the whole settings block, keys included, is zeroed, which happens before either
  // outcome returns.
  uint8_t option = b.option;
  explicit_bzero(&b, sizeof b);  // the request's keys are not kept
  if (refused) {
    Printf("[yoldev] %s join \"%s\": refused (0x%x)\n", name, ssid.c_str(), unsigned(refused));
    return refused;
  }
  // The answer needs room for the header and the fixed description; a shorter output gives
  // -kENOSPC after the keys have passed, and the state is left unchanged.
  uint32_t room = std::min(h.output_length, size);
  if (room < sizeof h + sizeof(QuvWlanBssDescription)) return -kENOSPC;
  auto* out = static_cast<uint8_t*>(data) + sizeof h;
  // Falls back to the description without elements when the full one does not fit.
  if (!Describe(*n, out, room - sizeof h)) Describe(*n, out, room - sizeof h, false);
  // An ad hoc join records only the network name. An infrastructure join records the association,
  // address, name, channel and request option.
  if (adhoc) {
    s.state.adhoc = true;
    s.state.adhoc_ssid = n->ssid;
  } else {
    s.state.associated = true;
    s.state.bssid = n->bssid;
    s.state.ssid = n->ssid;
    s.state.channel = n->channel;
    s.state.join_option = option;
  }
  s.state.joins++;
  const uint8_t* m = n->bssid.data();
  Printf("[yoldev] %s joined \"%s\" %02x:%02x:%02x:%02x:%02x:%02x channel %u\n", name, ssid.c_str(),
         m[0], m[1], m[2], m[3], m[4], m[5], unsigned(n->channel));
  return 0;
}

// --- Ad hoc, access point ---------------------------------------------------------------------

int ReadRecord(const void* data, uint32_t size, QuvWlanBssRecord* r) {
  // Requires a nonempty SSID that is no longer than its field.
  if (size < sizeof *r) return -kEINVAL;
  std::memcpy(r, data, sizeof *r);
  if (r->header.input_length < sizeof *r || r->bss.ssid_length == 0 ||
      r->bss.ssid_length > sizeof r->bss.ssid)
    return -kEINVAL;
  return 0;
}

int AdhocCreate(Sim& s, const char* name, void* data, uint32_t size) {
  if (std::strcmp(name, kStation) != 0) return -kENXIO;
  if (int rc = NeedUp(name)) return rc;
  QuvWlanBssRecord r;
  int rc = ReadRecord(data, size, &r);
  // The SSID is copied out before the record, which may hold keys, is zeroed.
  std::string ssid = rc == 0 ? Ssid(r.bss.ssid, r.bss.ssid_length) : "";
  explicit_bzero(&r, sizeof r);
  if (rc) return rc;
  s.state.adhoc = true;
  s.state.adhoc_ssid = ssid;
  Printf("[yoldev] %s ad-hoc network \"%s\" created\n", name, ssid.c_str());
  return 0;
}

// The access point's own description: its address, name, channel and protection.
Network ApNetwork(const QuvWlanBssRecord& r, uint8_t channel) {
  Network ap;
  ap.ssid = Ssid(r.bss.ssid, r.bss.ssid_length);
  // The address is the host's wlan1 hardware address, zeroed when it cannot be read.
  HardwareAddress(kAccessPoint, ap.bssid.data());
  ap.channel = channel;
  ap.capability = nd::kWlanCapEss;
  // Any protected security sets privacy. WEP sets only that, WPA adds TKIP with PSK, and WPA2 adds
  // AES with PSK as RSN settings.
  if (r.bss.security != nd::kWlanSecurityNone) ap.capability |= nd::kWlanCapPrivacy;
  if (r.bss.security == nd::kWlanSecurityWpa) {
    ap.wpa = true;
    ap.wpa_group = ap.wpa_pairwise = nd::kWlanCipherTkip;
    ap.wpa_akm = nd::kWlanAkmPsk;
  } else if (r.bss.security == nd::kWlanSecurityWpa2) {
    ap.rsn = true;
    ap.rsn_group = ap.rsn_pairwise = nd::kWlanCipherAes;
    ap.rsn_akm = nd::kWlanAkmPsk;
  }
  return ap;
}

int ApStart(Sim& s, const char* name, void* data, uint32_t size) {
  if (std::strcmp(name, kAccessPoint) != 0) return -kENXIO;
  if (int rc = NeedUp(name)) return rc;
  QuvWlanBssRecord r;
  int rc = ReadRecord(data, size, &r);
  if (rc == 0 && r.bss.security != nd::kWlanSecurityNone &&
      r.bss.security != nd::kWlanSecurityWep && r.bss.security != nd::kWlanSecurityWpa &&
      r.bss.security != nd::kWlanSecurityWpa2)
    rc = -kEINVAL;
  // Example: with supported options 0x01, option 0x03 is refused because bit 0x02 lies outside the
  // mask.
  if (rc == 0 && (r.bss.option & ~s.supported_ap_options)) rc = nd::kWlanErrorApOption;
  // Checked before any state changes, so a refused start leaves the recorded access point as it
  // was.
  if (rc == 0 && std::min(r.header.output_length, size) <
                     sizeof(QuvWlanHeader) + sizeof(QuvWlanBssDescription))
    rc = -kENOSPC;
  if (rc) {
    explicit_bzero(&r, sizeof r);
    return rc;
  }
  // Channels outside 1 to kWlanChannelCount fall back to the default; for example, channel 0
  // becomes 6.
  uint8_t channel = r.bss.channel >= 1 && r.bss.channel <= nd::kWlanChannelCount
                        ? r.bss.channel
                        : kDefaultApChannel;
  Network ap = ApNetwork(r, channel);
  // Saved because the record is zeroed before the answer is written.
  uint32_t r_output = r.header.output_length;
  s.state.ap_running = true;
  s.state.ap_ssid = ap.ssid;
  s.state.ap_channel = channel;
  s.state.ap_security = r.bss.security;
  s.state.ap_option = r.bss.option;
  explicit_bzero(&r, sizeof r);
  auto* out = static_cast<uint8_t*>(data) + sizeof(QuvWlanHeader);
  // The check above made the room at least the header plus a description, so this subtraction
  // stays positive.
  uint32_t room = std::min(r_output, size) - uint32_t(sizeof(QuvWlanHeader));
  if (!Describe(ap, out, room)) Describe(ap, out, room, false);
  Printf("[yoldev] %s access point \"%s\" channel %u security %u started\n", name, ap.ssid.c_str(),
         unsigned(channel), unsigned(s.state.ap_security));
  return 0;
}

int StoreWake(Sim& s, uint32_t code, void* data, uint32_t size) {
  bool wox = code == nd::kWlanAdhocWoxEmuWakeOnWlan;
  // A null buffer clears the selected wake setting instead of setting it; only wake-on-WLAN has a
  // stored pattern length to reset.
  if (!data) {
    (wox ? s.state.wox_emu : s.state.wake_on_wlan) = false;
    if (!wox) s.state.wake_pattern_length = 0;
    Printf("[yoldev] wlan0 %s cleared\n", wox ? "wake emulation" : "wake-on-WLAN");
    return 0;
  }
  QuvWlanHeader h;
  if (size < sizeof h) return -kEINVAL;
  std::memcpy(&h, data, sizeof h);
  if (h.input_length < sizeof h || h.input_length > size) return -kEINVAL;
  // The pattern is whatever follows the header within the declared input, and only its length is
  // stored. Example: an input length of the header size plus 20 gives a 20-byte pattern.
  size_t pattern = h.input_length - sizeof h;
  if (wox) {
    if (pattern > kMaxWoxPattern) return -kEINVAL;
    s.state.wox_emu = true;
  } else {
    if (pattern > kMaxWakePattern) return -kEINVAL;
    s.state.wake_on_wlan = true;
    s.state.wake_pattern_length = uint32_t(pattern);
  }
  Printf("[yoldev] wlan0 %s set (%zu bytes)\n", wox ? "wake emulation" : "wake-on-WLAN", pattern);
  return 0;
}

template <class Record>
int Answer(const Record& r, void* data, uint32_t size) {
  if (size < sizeof r) return -kEINVAL;
  QuvWlanHeader h;
  std::memcpy(&h, data, sizeof h);
  Record out = r;
  out.header = h;
  std::memcpy(data, &out, sizeof out);
  return 0;
}

template <class Record>
int Take(Record* r, const void* data, uint32_t size) {
  if (size < sizeof *r) return -kEINVAL;
  std::memcpy(r, data, sizeof *r);
  return 0;
}

int Serve(Sim& s, const char* name, uint32_t code, void* data, uint32_t size) {
  // Only some codes check which of the two interfaces was named; the rest are served for either.
  bool station = std::strcmp(name, kStation) == 0;
  switch (code) {
    case nd::kWlanScan:
      return Scan(s, name, data, size);
    case nd::kWlanBackgroundScanStart: {
      if (int rc = NeedUp(name)) return rc;
      Filter f;
      if (int rc = ReadFilter(data, size, &f)) return rc;
      // The filter is stored, not the networks, so each later query scans the air as it stands at
      // that moment.
      s.background = f;
      s.state.background_scan = true;
      Printf("[yoldev] %s background scan started\n", name);
      return 0;
    }
    case nd::kWlanBackgroundScanQuery: {
      // A query with no background scan running is refused.
      if (!s.state.background_scan) return -kEINVAL;
      QuvWlanHeader h;
      if (size < sizeof h) return -kEINVAL;
      std::memcpy(&h, data, sizeof h);
      return ScanInto(s, s.background, data, size, h.output_length);
    }
    case nd::kWlanBackgroundScanStop:
      s.state.background_scan = false;
      return 0;
    case nd::kWlanInfraScanJoin:
      return Join(s, name, data, size, sizeof(QuvWlanJoinRequest), false);
    case nd::kWlanInfraLeave:
      if (!station) return -kENXIO;
      if (s.state.associated) Printf("[yoldev] %s left \"%s\"\n", name, s.state.ssid.c_str());
      s.state.associated = false;
      return 0;
    case nd::kWlanInfraGetRssi: {
      if (!station) return -kENXIO;
      if (!s.state.associated) return -kENOTCONN;
      QuvWlanRssi r{};
      // Stays -100 with quality 0 when the associated address is no longer in the air. When
      // several entries share the address, the last one wins, and its quality is capped at 100.
      r.rssi = -100;
      for (const Network& n : s.air)
        if (n.bssid == s.state.bssid) {
          r.rssi = n.rssi;
          r.quality = uint8_t(std::min<uint16_t>(n.quality, 100));
        }
      return Answer(r, data, size);
    }
    case nd::kWlanAdhocCreate:
      return AdhocCreate(s, name, data, size);
    case nd::kWlanAdhocJoin: {
      QuvWlanBssRecord r;
      if (int rc = ReadRecord(data, size, &r)) return rc;
      // Zeroes only the parsed copy; the caller's buffer is read again below to build the join
      // request.
      explicit_bzero(&r, sizeof r);
      // The join reads the same settings as the scan-join; its answer is not returned.
      std::vector<uint8_t> copy(static_cast<uint8_t*>(data),
                                static_cast<uint8_t*>(data) + sizeof r);
      // Both lengths are set to the record size so that Join's checks pass on the copy. Join's
      // answer lands in the copy, which is zeroed and dropped.
      QuvWlanHeader h{uint32_t(sizeof r), uint32_t(sizeof r)};
      std::memcpy(copy.data(), &h, sizeof h);
      int rc = Join(s, name, copy.data(), uint32_t(copy.size()),
                    sizeof(QuvWlanHeader) + sizeof(QuvWlanBssSettings), true);
      explicit_bzero(copy.data(), copy.size());
      return rc;
    }
    case nd::kWlanAdhocScanJoin:
      return Join(s, name, data, size, sizeof(QuvWlanHeader) + sizeof(QuvWlanBssSettings), true);
    case nd::kWlanAdhocLeave:
      if (!station) return -kENXIO;
      s.state.adhoc = false;
      s.state.adhoc_ssid.clear();
      return 0;
    case nd::kWlanAdhocSetExtInfoElement: {
      QuvWlanHeader h;
      if (size < sizeof h) return -kEINVAL;
      std::memcpy(&h, data, sizeof h);
      if (h.input_length < sizeof h || h.input_length > size) return -kEINVAL;
      // Only the length of the extra element block is recorded; its bytes are neither kept nor
      // used in descriptions.
      s.state.ext_ie_length = h.input_length - uint32_t(sizeof h);
      return 0;
    }
    case nd::kWlanAdhocWakeOnWlan:
    case nd::kWlanAdhocWoxEmuWakeOnWlan:
      return StoreWake(s, code, data, size);
    case nd::kWlanAdhocGetWakeOnWlanInfo: {
      QuvWlanWakeOnWlanInfo r{};
      r.enabled = s.state.wake_on_wlan;
      r.length = s.state.wake_pattern_length;
      return Answer(r, data, size);
    }
    case nd::kWlanAdhocWoxEmuGetWakeOnWlanInfo: {
      QuvWlanWoxEmuInfo r{};
      r.enabled = s.state.wox_emu;
      return Answer(r, data, size);
    }
    case nd::kWlanApStart:
      return ApStart(s, name, data, size);
    case nd::kWlanApStop:
      if (std::strcmp(name, kAccessPoint) != 0) return -kENXIO;
      if (s.state.ap_running) Printf("[yoldev] %s access point stopped\n", name);
      s.state.ap_running = false;
      return 0;
    case nd::kWlanGetDeviceConfig: {
      QuvWlanDeviceConfig r{};
      r.region = s.state.region;
      r.power_save = s.state.power_save;
      return Answer(r, data, size);
    }
    case nd::kWlanSetDeviceConfig: {
      QuvWlanDeviceConfig r;
      if (int rc = Take(&r, data, size)) return rc;
      s.state.region = r.region;
      s.state.power_save = r.power_save;
      return 0;
    }
    case nd::kWlanDiagGetDeviceInfo: {
      QuvWlanDiagDeviceInfo r{};
      HardwareAddress(name, r.hwaddr);
      r.firmware = kFirmware;
      r.hardware = kHardware;
      // Copies the name together with its terminating zero.
      std::memcpy(r.name, kDeviceName, sizeof kDeviceName);
      return Answer(r, data, size);
    }
    case nd::kWlanDiagSetAntenna: {
      QuvWlanAntenna r;
      if (int rc = Take(&r, data, size)) return rc;
      s.state.antenna = r.antenna;
      return 0;
    }
    default:
      // Unknown codes are refused with -kEINVAL.
      return -kEINVAL;
  }
}

}  // namespace

// Sets only the name, address and channel; every other field keeps the Network defaults.
Network OpenNetwork(const std::string& ssid, std::array<uint8_t, 6> bssid, uint8_t channel) {
  Network n;
  n.ssid = ssid;
  n.bssid = bssid;
  n.channel = channel;
  return n;
}

Network WepNetwork(const std::string& ssid, std::array<uint8_t, 6> bssid, uint8_t channel,
                   const std::string& key) {
  Network n = OpenNetwork(ssid, bssid, channel);
  n.capability |= nd::kWlanCapPrivacy;
  n.wep_key = key;
  return n;
}

Network Wpa2Network(const std::string& ssid, std::array<uint8_t, 6> bssid, uint8_t channel,
                    const std::string& passphrase) {
  Network n = OpenNetwork(ssid, bssid, channel);
  n.capability |= nd::kWlanCapPrivacy;
  n.rsn = true;
  n.rsn_group = n.rsn_pairwise = nd::kWlanCipherAes;
  n.rsn_akm = nd::kWlanAkmPsk;
  n.passphrase = passphrase;
  return n;
}

void SetAir(const std::vector<Network>& networks) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Keys of the networks being replaced are zeroed before the assignment frees or reuses their
  // storage.
  for (Network& n : s.air) WipeKeys(n);
  s.air = networks;
}

void AddNetwork(const Network& network) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.air.push_back(network);
}

void RemoveNetwork(const std::array<uint8_t, 6>& bssid) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Removes every network with that address, not only the first, and zeroes the keys of each one.
  for (auto it = s.air.begin(); it != s.air.end();) {
    if (it->bssid == bssid) {
      WipeKeys(*it);
      it = s.air.erase(it);
    } else {
      ++it;
    }
  }
}

State Get() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy, so the caller gets a snapshot taken under the lock.
  return s.state;
}

void SetSupportedApOptions(uint8_t mask) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.supported_ap_options = mask;
}

void LoseLink(uint64_t bits) {
  {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state.associated = false;
  }
  Printf("[yoldev] %s link lost (0x%llx)\n", kStation, static_cast<unsigned long long>(bits));
  // The event is posted only when wlan0 exists on the host; otherwise only the state and the log
  // change.
  if (unsigned index = if_nametoindex(kStation)) iflist::PostDriverEvent(int(index), bits);
}

void StopAp() {
  {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state.ap_running = false;
  }
  Printf("[yoldev] %s access point stopped by the driver\n", kAccessPoint);
  if (unsigned index = if_nametoindex(kAccessPoint))
    iflist::PostDriverEvent(int(index), nd::kWlanEventApStopped);
}

void Reset() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Restores every setting, including the option mask (all bits) and the background filter, after
  // zeroing the stored keys.
  for (Network& n : s.air) WipeKeys(n);
  s.air.clear();
  s.state = State{};
  s.supported_ap_options = 0xFF;
  s.background = Filter{};
}

int Control(const char* name, uint32_t code, void* data, uint32_t size) {
  // The name must be one of the two simulated interfaces and also exist on the host.
  if ((std::strcmp(name, kStation) != 0 && std::strcmp(name, kAccessPoint) != 0) ||
      if_nametoindex(name) == 0)
    return -kENXIO;
  Sim& s = S();
  // Every handler runs under this one mutex, so each request sees and changes State as one step
  // relative to the test setters.
  std::lock_guard<std::mutex> lock(s.mutex);
  return Serve(s, name, code, data, size);
}

}  // namespace platform::wlan
