// The cookie jar of a context: domains and their buckets, parsing a Set-Cookie value, storing
// with the limits and eviction, searching for a request and building its Cookie value, and the
// public calls on the jar.
//
// A Domain attribute must leave a minimum domain, and must not be a public suffix by the Public
// Suffix List either (libpsl): else evil.com.au could set a cookie for com.au that bank.com.au
// would be sent. A public suffix that is the host itself gives a cookie for that host alone.
#include "http/cookie_jar.h"

#include <libpsl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/hash/quv_hash.h"
#include "core/quv_pthread.h"
#include "net/libnet/quv_net.h"
#include "platform/log.h"
#include "platform/net.h"

namespace {

// ParseMaxAge reads at most this many characters, counted from the start of the value with any
// leading '-' included, so a negative age has at most 20 digits; any characters after that are
// ignored.
constexpr size_t kMaxAgeDigitsMax = 21;
// An Expires value is copied into a NUL-terminated stack buffer of this size, so a value of 128
// bytes or more is refused as unreadable.
constexpr size_t kExpiresTextMax = 128;
// Ticks are microseconds here: a Max-Age of 60 adds 60 * 1000000 = 60,000,000 ticks to now.
constexpr uint64_t kTicksPerSecond = 1000000;

// These are the six blanks that isspace accepts in the C locale, tested without depending on the
// locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A view made only of blanks becomes empty; the text it points into is never changed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The lengths are compared first, so strncasecmp reads no more than the length of either view, and
// neither view needs a terminating NUL.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A domain or host without one leading and one trailing '.'.
std::string_view WithoutDots(std::string_view s) {
  // Only one dot is taken from each end: "..a.." becomes ".a.".
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// Under the jar lock.
class JarLock {
 public:
  // Holds the jar's lock for the rest of the scope. The lock was created recursive in
  // _quvHttpInitCookieOnCtx.
  explicit JarLock(QuvHttpCookieCommonInfo* jar) : m_guard(&jar->lock) {}

 private:
  QuvHttpLockGuard m_guard;
};

// ---------------------------------------------------------------------------------------------
// Records.

void LruUnlink(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d) {
  // The LRU list runs from the most recently used record at the head to the least recently used at
  // the tail. A record on neither list, with no links and not the head or tail, is left alone, so
  // unlinking twice changes nothing.
  if (d->lruPrev)
    d->lruPrev->lruNext = d->lruNext;
  else if (jar->lruHead == d)
    jar->lruHead = d->lruNext;
  if (d->lruNext)
    d->lruNext->lruPrev = d->lruPrev;
  else if (jar->lruTail == d)
    jar->lruTail = d->lruPrev;
  // The links are cleared so that a later unlink or push starts from a detached record.
  d->lruNext = d->lruPrev = nullptr;
}

// The record becomes the new head; on an empty list it is the tail as well.
void LruPushHead(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d) {
  d->lruPrev = nullptr;
  d->lruNext = jar->lruHead;
  if (jar->lruHead) jar->lruHead->lruPrev = d;
  jar->lruHead = d;
  if (jar->lruTail == nullptr) jar->lruTail = d;
}

// A record that is already the head stays where it is.
void LruMoveToHead(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d) {
  if (jar->lruHead == d) return;
  LruUnlink(jar, d);
  LruPushHead(jar, d);
}

// A record with no bucketPrev is the head of its bucket. Instead of computing its index again,
// every bucket head is compared with it; a record in no bucket changes no head.
void BucketUnlink(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d) {
  if (d->bucketPrev) {
    d->bucketPrev->bucketNext = d->bucketNext;
  } else {
    for (auto& head : jar->buckets) {
      if (head == d) head = d->bucketNext;
    }
  }
  if (d->bucketNext) d->bucketNext->bucketPrev = d->bucketPrev;
  d->bucketNext = d->bucketPrev = nullptr;
}

// Frees a domain record and every cookie it still has (under the jar lock).
void FreeDomain(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d) {
  // The record leaves both lists before anything is freed, so no later walk of a bucket or the LRU
  // list can reach freed memory.
  BucketUnlink(jar, d);
  LruUnlink(jar, d);
  uint32_t freed = _quvHttpCookieFreeCookieList(jar->ctxId, d->cookies);
  // The subtraction is clamped so totalSize never wraps: freeing 300 bytes from a total of 200
  // leaves 0.
  jar->totalSize -= std::min(freed, jar->totalSize);
  _quvHttpCtxFree(jar->ctxId, d->domain);
  _quvHttpCtxFree(jar->ctxId, d);
}

// Marks a live record removed: its cookies leave the count (under the jar lock).
void RemoveDomain(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d, bool countRemoved) {
  // The record is only marked here; its cookies and their bytes stay in totalSize until Settle
  // frees the record. Eviction passes true to count its cookies in removedNum, and a flush passes
  // false.
  d->removed = 1;
  jar->num -= std::min(d->num, jar->num);
  if (countRemoved) jar->removedNum += d->num;
  d->num = 0;
}

// Marks one cookie of a record removed (under the jar lock).
void RemoveCookie(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d, QuvHttpCookieElement* c) {
  // The cookie stays in the list, and its size stays in totalSize, until Settle unlinks and frees
  // it once no search holds the record.
  c->removed = 1;
  if (d->num > 0) --d->num;
  if (jar->num > 0) --jar->num;
  ++jar->removedNum;
}

// A record nobody holds: removed cookies go, an empty record goes (under the jar lock).
void Settle(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d) {
  // A record held by a search is left as it is; the last unlockCookieListWithFlag calls Settle
  // again.
  if (d->refCount > 0) return;
  if (!d->removed) {
    // Walking a pointer to each link lets a removed cookie be unlinked without a back pointer.
    QuvHttpCookieElement** link = &d->cookies;
    while (QuvHttpCookieElement* c = *link) {
      if (c->removed) {
        *link = c->next;
        uint32_t freed = freeCookieElement(jar->ctxId, c);
        jar->totalSize -= std::min(freed, jar->totalSize);
      } else {
        link = &c->next;
      }
    }
    // A record left with no cookies is marked removed, so the next step frees it.
    if (d->cookies == nullptr) d->removed = 1;
  }
  if (d->removed) FreeDomain(jar, d);
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 puts the NUL into the set; a view built from the literal alone would
  // stop before the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Parsing a Set-Cookie value.

struct ParsedCookie {
  // Whether the first non-empty item that is not the secure word, which is the name=value pair,
  // has been seen.
  bool haveItem = false;
  std::string_view name;
  std::string_view value;
  // For "=v" the name is empty, so nameAbsent stays true; for "n" with no '=', valueAbsent stays
  // true. A nameless or valueless cookie keeps a null text.
  bool nameAbsent = true;
  bool valueAbsent = true;
  bool secure = false;
  bool haveMaxAge = false;
  // Max-Age and Expires are kept apart because Max-Age wins whatever their order, as parseCookie
  // picks it first.
  QuvRtcTick maxAgeExpiry = 0;
  QuvRtcTick expiresExpiry = 0;
  bool haveDomain = false;
  std::string_view domain;
  // Set by any unusable Domain attribute, even one that comes after an accepted one; parseCookie
  // then drops the whole cookie.
  bool domainRefused = false;
  bool havePath = false;
  std::string_view path;
};

// Does the item at p (within [p, end)) begin with the word "secure" followed by a blank, ';' or
// the end of the value?
bool IsSecureWord(const char* p, const char* end) {
  // The word is tested against the end of the whole value, not the end of the item: "secure=1"
  // fails because '=' follows the word, and "secure x" passes because a blank follows it.
  constexpr std::string_view kWord = "secure";
  if (size_t(end - p) < kWord.size() || strncasecmp(p, kWord.data(), kWord.size()) != 0)
    return false;
  const char* after = p + kWord.size();
  return after == end || *after == ';' || IsBlank(*after);
}

// Max-Age: a digit, or '-' and a digit, then digits up to the first other character; read as at
// most 21 characters. False when malformed. Seconds beyond the tick's range end the cookie's
// life at the last tick.
bool ParseMaxAge(std::string_view v, QuvRtcTick now, QuvRtcTick* expiry) {
  // For example, "60" gives now + 60,000,000 ticks, "12x" reads 12, "-5" gives now, which is
  // already expired, and "abc" or "-" is malformed.
  size_t i = 0;
  bool negative = false;
  if (!v.empty() && v[0] == '-') {
    negative = true;
    i = 1;
  }
  if (i >= v.size() || !IsDigit(v[i])) return false;
  uint64_t seconds = 0;
  bool overflow = false;
  for (size_t n = i; n < v.size() && n < kMaxAgeDigitsMax && IsDigit(v[n]); ++n) {
    uint64_t digit = uint64_t(v[n] - '0');
    // The check is made before multiplying: once seconds * 10 + digit would pass UINT64_MAX, the
    // rest of the digits no longer accumulate.
    if (seconds > (UINT64_MAX - digit) / 10) overflow = true;
    if (!overflow) seconds = seconds * 10 + digit;
  }
  if (negative) seconds = 0;  // a negative age counts as 0: over at once
  // The sum is checked without overflowing: if seconds * 1000000 would take now past UINT64_MAX,
  // the expiry becomes the last tick.
  if (overflow || seconds > (UINT64_MAX - now) / kTicksPerSecond) {
    *expiry = UINT64_MAX;
  } else {
    *expiry = now + seconds * kTicksPerSecond;
  }
  return true;
}

// The value is copied because quvRtcParseDateTime takes a C string. A tick of 0 counts as
// unreadable because elsewhere 0 means a cookie without expiry.
bool ParseExpires(std::string_view v, QuvRtcTick* expiry) {
  char text[kExpiresTextMax];
  if (v.empty() || v.size() >= sizeof text) return false;
  std::memcpy(text, v.data(), v.size());
  text[v.size()] = '\0';
  QuvRtcTick tick = 0;
  if (quvRtcParseDateTime(&tick, text) != 0 || tick == 0) return false;
  *expiry = tick;
  return true;
}

// Only items that hold '=' reach here. The split is at the first '=', so a value may itself
// contain '='. Attribute names match in any case.
void ParseAttribute(std::string_view item, QuvRtcTick now, ParsedCookie* c) {
  size_t eq = item.find('=');
  std::string_view name = Trim(item.substr(0, eq));
  bool hasValue = eq != std::string_view::npos;
  std::string_view value = hasValue ? Trim(item.substr(eq + 1)) : std::string_view();
  // An attribute name that matches none of the branches below is ignored.
  if (EqualsNoCase(name, "Max-Age")) {
    // The last well-formed one counts.
    QuvRtcTick expiry;
    if (hasValue && ParseMaxAge(value, now, &expiry)) {
      c->haveMaxAge = true;
      c->maxAgeExpiry = expiry;
    }
  } else if (EqualsNoCase(name, "expires")) {
    // The last readable one counts.
    QuvRtcTick expiry;
    if (hasValue && ParseExpires(value, &expiry)) c->expiresExpiry = expiry;
  } else if (EqualsNoCase(name, "secure")) {
    // "secure=" with nothing after the '=' marks the cookie secure; "secure=yes" does not.
    if (value.empty()) c->secure = true;
  } else if (EqualsNoCase(name, "domain")) {
    // Every domain attribute must name a domain that can hold cookies; the first one counts.
    size_t minLength = 0;
    // getMinimumDomain returns null for a single label or too few labels, so for example
    // Domain=localhost refuses the cookie.
    if (!hasValue || getMinimumDomain(value.data(), value.size(), &minLength) == nullptr)
      c->domainRefused = true;
    if (!c->haveDomain && hasValue) {
      c->haveDomain = true;
      c->domain = value;
    }
  } else if (EqualsNoCase(name, "path")) {
    if (!c->havePath && hasValue) {
      c->havePath = true;
      c->path = value;
    }
  }
}

// Splits the value into the cookie and its attributes.
void SplitValue(std::string_view text, QuvRtcTick now, ParsedCookie* c) {
  // Items are separated by ';'. The loop also takes the empty item after a trailing ';', which
  // trimming then skips.
  const char* p = text.data();
  const char* end = p + text.size();
  bool first = true;
  bool behindSecure = false;
  while (p <= end) {
    const char* semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
    const char* itemEnd = semi ? semi : end;
    // Where the item is tested for the secure word: the first at the value's very first byte,
    // one behind a secure item right after the ';', any other after its leading blanks.
    const char* at = p;
    // When the value opens with the word, as in "secure; a=b", the cookie is marked secure and its
    // name and value come from the next item, a=b.
    if (!first && !behindSecure) {
      while (at < itemEnd && IsBlank(*at)) ++at;
    }
    first = false;
    // Blanks inside the item count after the word: in "a=b; secure x" the third item is tested at
    // "secure x", so the cookie is marked secure.
    if (IsSecureWord(at, end)) {
      c->secure = true;
      behindSecure = true;
    } else {
      behindSecure = false;
      // Items are trimmed, and empty ones such as the middle of "a=b;;c=d" are skipped.
      std::string_view item = Trim(std::string_view(p, size_t(itemEnd - p)));
      if (!item.empty()) {
        // The first such item is the cookie itself, whether or not it holds '='.
        if (!c->haveItem) {
          c->haveItem = true;
          size_t eq = item.find('=');
          std::string_view name = Trim(item.substr(0, eq));
          c->nameAbsent = name.empty();
          c->name = name;
          if (eq != std::string_view::npos) {
            c->valueAbsent = false;
            c->value = Trim(item.substr(eq + 1));
          }
        } else if (item.find('=') != std::string_view::npos) {
          ParseAttribute(item, now, c);
        } else if (EqualsNoCase(item, "secure")) {
          c->secure = true;  // other attributes without '=' mean nothing
        }
      }
    }
    if (semi == nullptr) break;
    p = semi + 1;
  }
}

// The domain of a new cookie: its attribute or the host, with a leading '.' unless it has one or
// is a dotted IPv4 address. Written into out (at least domain length + 2 bytes).
void CookieDomain(std::string_view domain, char* out) {
  // The NUL-terminated copy is needed for _quvHttpCookieIsIpv4. The caller keeps domain within
  // kQuvHttpUriHostMax, so the copy fits.
  char plain[kQuvHttpUriHostMax + 1];
  std::memcpy(plain, domain.data(), domain.size());
  plain[domain.size()] = '\0';
  size_t n = 0;
  if (domain.empty() || (domain[0] != '.' && !_quvHttpCookieIsIpv4(plain))) out[n++] = '.';
  // size + 1 bytes are copied so that the NUL comes along.
  std::memcpy(out + n, plain, domain.size() + 1);
}

// The default path: the request path up to and including its last '/'.
std::string_view DefaultPath(const char* path) {
  // "/a/b/c" gives "/a/b/"; "index" or a null path gives "/". The view points into path, so path
  // must outlive its use.
  if (path == nullptr) return "/";
  std::string_view p(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return p.substr(0, slash + 1);
}

// ---------------------------------------------------------------------------------------------
// Searching.

struct SortKey {
  size_t path;
  size_t domain;
};
SortKey KeyOf(const QuvHttpCookieElement* c) {
  return {std::strlen(c->path), std::strlen(c->domain)};
}
bool Less(SortKey a, SortKey b) {
  return a.path != b.path ? a.path < b.path : a.domain < b.domain;
}

// Places a new match relative to the first one found (the anchor): one at least as long is
// placed toward the head behind every longer one; a shorter one toward the tail in front of
// every shorter-or-equal one. So the order is longest first; ties above the anchor keep the order
// found, ties with the anchor come in the order found before it, ties below it come reversed.
void Place(QuvHttpCookieSearch* s, QuvHttpCookieSortEntry* anchor, QuvHttpCookieSortEntry* e) {
  SortKey key = KeyOf(e->cookie);
  // With an anchor of length 5, a new entry of length 9 goes just in front of it; a later one of 7
  // stops behind the 9, giving 9, 7, 5.
  if (!Less(key, KeyOf(anchor->cookie))) {
    QuvHttpCookieSortEntry* at = anchor;
    while (at->prev && Less(KeyOf(at->prev->cookie), key)) at = at->prev;
    e->next = at;
    e->prev = at->prev;
    if (at->prev)
      at->prev->next = e;
    else
      s->head = e;
    at->prev = e;
  } else {
    QuvHttpCookieSortEntry* at = anchor;
    while (at->next && Less(key, KeyOf(at->next->cookie))) at = at->next;
    e->prev = at;
    e->next = at->next;
    if (at->next) at->next->prev = e;
    at->next = e;
  }
}

// Entries come from fixed-size blocks chained newest first. An entry never moves once handed out,
// so its prev and next links stay valid until _quvHttpCookieFreeSortBlock frees the blocks.
QuvHttpCookieSortEntry* NewEntry(QuvHttpCookieSearch* s) {
  QuvHttpCookieSortBlock* b = s->blocks;
  if (b == nullptr || b->count == kQuvHttpCookieSortBlockEntries) {
    auto* fresh = static_cast<QuvHttpCookieSortBlock*>(
        _quvHttpCtxZalloc(s->ctxId, sizeof(QuvHttpCookieSortBlock)));
    // A null entry makes _quvHttpSearchCookie end with kQuvHttpErrorNoMemory.
    if (fresh == nullptr) return nullptr;
    fresh->next = b;
    s->blocks = fresh;
    b = fresh;
  }
  return &b->entries[b->count++];
}

// Is the cookie path a prefix of the request path (any case)?
bool PathMatches(const char* cookiePath, const char* requestPath) {
  // This is a plain prefix test that ignores case: a cookie path "/a" matches "/A/b" and also
  // "/ab".
  size_t n = std::strlen(cookiePath);
  return std::strlen(requestPath) >= n && strncasecmp(cookiePath, requestPath, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Domains.

const char* getMinimumDomain(const char* text, size_t length, size_t* outLength) {
  if (text == nullptr) return nullptr;
  std::string_view t(text, length);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (!t.empty() && t.front() == '.') t.remove_prefix(1);
  if (t.empty()) return nullptr;
  size_t lastDot = t.rfind('.');
  if (lastDot == std::string_view::npos) return nullptr;  // one label
  std::string_view top = t.substr(lastDot + 1);
  // The lastDot == 0 case is checked first so that lastDot - 1 cannot wrap when rfind is called.
  size_t secondDot = lastDot == 0 ? std::string_view::npos : t.rfind('.', lastDot - 1);
  size_t secondStart = secondDot == std::string_view::npos ? 0 : secondDot + 1;
  std::string_view second = t.substr(secondStart, lastDot - secondStart);
  size_t needed = 3;
  if (second.size() >= 3) {
    needed = 2;
  } else if (top.size() == 3) {
    // A short second label under one of these generic top labels still needs only two labels:
    // "a.b.com" gives "b.com".
    for (const char* generic : {"com", "edu", "net", "org", "gov", "mil", "int"}) {
      if (strncasecmp(top.data(), generic, 3) == 0) needed = 2;
    }
  }
  // The text after the needed-th dot from the end; with exactly that many labels, all of it.
  size_t dots = 0;
  for (size_t i = t.size(); i-- > 0;) {
    if (t[i] != '.') continue;
    if (++dots == needed) {
      *outLength = t.size() - (i + 1);
      return t.data() + i + 1;
    }
  }
  // With exactly as many labels as needed, as in "example.com", the whole trimmed text is
  // returned.
  if (dots + 1 < needed) return nullptr;  // fewer labels than needed
  *outLength = t.size();
  return t.data();
}

bool _quvHttpCookieIsPublicSuffix(const char* text, size_t length) {
  // The name is lowered into a buffer so that "COM.AU" is looked up as "com.au". Names that are
  // empty or at least kQuvHttpUriHostMax + 1 long return false.
  std::string_view t = WithoutDots(std::string_view(text, length));
  char lower[kQuvHttpUriHostMax + 1];
  if (t.empty() || t.size() >= sizeof lower) return false;
  for (size_t i = 0; i < t.size(); ++i)
    lower[i] = char(std::tolower(static_cast<unsigned char>(t[i])));
  lower[t.size()] = '\0';
  // Without the built-in list every name counts as a suffix: no Domain attribute is taken.
  return psl_is_public_suffix2(psl_builtin(), lower, PSL_TYPE_ANY) != 0;
}

bool _quvHttpCookieIsIpv4(const char* text) {
  QuvNetInAddr address{};
  // quvNetInetPton returns 1 only for a dotted IPv4 address; a null text is false.
  return text != nullptr && quvNetInetPton(platform::net::kAfInet, text, &address) == 1;
}

// Returns 0 on a match and 1 otherwise. An IPv4 host needs the exact same text, which fits
// CookieDomain keeping no leading dot for such addresses.
int cmpDomainSuffix(const char* domain, const char* host) {
  if (domain == nullptr || host == nullptr || *domain == '\0' || *host == '\0') return 1;
  if (_quvHttpCookieIsIpv4(host)) return std::strcmp(domain, host) == 0 ? 0 : 1;
  std::string_view d(domain), h(host);
  if (d.back() == '.') d.remove_suffix(1);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (d.empty() || h.empty()) return 1;
  // A domain without a leading dot is host-only and must equal the host, ignoring case.
  if (d.front() != '.') return EqualsNoCase(d, h) ? 0 : 1;
  if (EqualsNoCase(d.substr(1), h)) return 0;
  if (h.size() > d.size() && EqualsNoCase(h.substr(h.size() - d.size()), d)) return 0;
  return 1;
}

// The bucket is taken from the text in lower case: the domain match ignores case, so a cookie
// stored under any spelling of a domain must be found from any spelling of its hosts.
uint32_t getCookieIndex(const char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  size_t minLength = 0;
  const char* min = getMinimumDomain(text, length, &minLength);
  std::string_view t = min ? std::string_view(min, minLength) : std::string_view(text, length);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (!t.empty() && t.front() == '.') t.remove_prefix(1);
  char lower[kQuvHttpUriHostMax + 2];
  // At most sizeof lower characters are hashed.
  size_t n = std::min(t.size(), sizeof lower);
  for (size_t i = 0; i < n; ++i) lower[i] = char(std::tolower(static_cast<unsigned char>(t[i])));
  QuvMd5Context md5;
  unsigned char digest[16] = {};
  quvMd5BlockInit(&md5);
  quvMd5BlockUpdate(&md5, lower, unsigned(n));
  quvMd5BlockResult(&md5, digest);
  // The top four bits of the first digest byte give a bucket from 0 to 15.
  return digest[0] >> 4;
}

// ---------------------------------------------------------------------------------------------
// The jar.

QuvRtcTick _quvHttpCookieNow() {
  QuvRtcTick now = 0;
  // When the clock fails, now is 0.
  if (quvRtcGetCurrentTick(&now) != 0) return 0;
  return now;
}

// A jar block that exists but is not initialized is reused; it is freed on failure only if it was
// allocated here.
int32_t _quvHttpInitCookieOnCtx(int ctxId) {
  QuvHttpCookieCommonInfo* jar = nullptr;
  if (int32_t rc = _quvHttpCtxGetCookieCommonInfo(ctxId, &jar); rc != 0) return rc;
  if (jar != nullptr && jar->initialized) return kQuvHttpErrorAlreadyInitialized;
  bool made = false;
  if (jar == nullptr) {
    jar = static_cast<QuvHttpCookieCommonInfo*>(
        _quvHttpCtxZalloc(ctxId, sizeof(QuvHttpCookieCommonInfo)));
    if (jar == nullptr) return kQuvHttpErrorNoMemory;
    made = true;
  }
  if (int32_t rc = _quvHttpInitRecursiveLock(&jar->lock, "QuvLibHttpCookie"); rc != 0) {
    if (made) _quvHttpCtxFree(ctxId, jar);
    return rc;
  }
  jar->ctxId = ctxId;
  // The limits start from the built-in defaults; the public setters change them later.
  jar->totalMaxSize = kQuvHttpCookieTotalMaxSize;
  jar->totalSize = 0;
  jar->maxSize = kQuvHttpCookieMaxSize;
  jar->peakTotalSize = 0;
  jar->attrAllowance = kQuvHttpCookieAttrAllowance;
  jar->lruHead = jar->lruTail = nullptr;
  for (auto& b : jar->buckets) b = nullptr;
  jar->maxNumPerDomain = kQuvHttpCookieMaxNumPerDomain;
  jar->maxNum = kQuvHttpCookieMaxNum;
  jar->peakNum = jar->num = jar->removedNum = 0;
  jar->initialized = 1;
  // If registering the jar fails, the lock and any allocation made here are undone.
  if (int32_t rc = _quvHttpCtxSetCookieCommonInfo(ctxId, jar); rc != 0) {
    _quvHttpDestroyLock(&jar->lock);
    if (made) _quvHttpCtxFree(ctxId, jar);
    return rc;
  }
  return 0;
}

int32_t _quvHttpEndCookieOnCtx(int ctxId) {
  QuvHttpCookieCommonInfo* jar = nullptr;
  if (int32_t rc = _quvHttpCtxGetCookieCommonInfo(ctxId, &jar); rc != 0) return rc;
  if (jar == nullptr || !jar->initialized) return kQuvHttpErrorNotInitialized;
  {
    JarLock lock(jar);
    // Everything goes, whatever its holders: the context ends with it.
    while (QuvHttpCookieDomain* d = jar->lruHead) FreeDomain(jar, d);
    for (auto& b : jar->buckets) b = nullptr;
    jar->totalSize = jar->num = jar->peakNum = jar->peakTotalSize = jar->removedNum = 0;
    jar->initialized = 0;
  }
  // The lock is destroyed only after the guard above has released it.
  _quvHttpDestroyLock(&jar->lock);
  _quvHttpCtxSetCookieCommonInfo(ctxId, nullptr);
  _quvHttpCtxFree(ctxId, jar);
  return 0;
}

int32_t _quvHttpCookieJarOf(int ctxId, QuvHttpCookieCommonInfo** out) {
  QuvHttpCookieCommonInfo* jar = nullptr;
  if (int32_t rc = _quvHttpCtxGetCookieCommonInfo(ctxId, &jar); rc != 0) return rc;
  // Both a missing jar and an uninitialized one report kQuvHttpErrorNotInitialized.
  if (jar == nullptr || !jar->initialized) return kQuvHttpErrorNotInitialized;
  *out = jar;
  return 0;
}

int32_t _quvHttpCookieFlush(int ctxId) {
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  JarLock lock(jar);
  // Every live record is marked removed, and Settle frees those that are not held. Held records
  // stay, marked, until their searches release them.
  QuvHttpCookieDomain* d = jar->lruHead;
  while (d != nullptr) {
    // The next record is read first because Settle may free d.
    QuvHttpCookieDomain* next = d->lruNext;
    if (!d->removed) {
      RemoveDomain(jar, d, false);
      Settle(jar, d);
    }
    d = next;
  }
  return 0;
}

// Callers that already hold the lock pass false, as insertCookie and _quvHttpCookieFreeSortBlock
// do. When the last holder lets go, Settle frees any removed cookies, or the whole record.
void unlockCookieListWithFlag(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* d, bool takeLock) {
  if (takeLock) quvPthreadMutexLock(&jar->lock);
  if (d->refCount > 0) --d->refCount;
  Settle(jar, d);
  if (takeLock) quvPthreadMutexUnlock(&jar->lock);
}

// Returns the cookie's counted size so that callers can take it off totalSize.
uint32_t freeCookieElement(int ctxId, QuvHttpCookieElement* c) {
  if (c == nullptr) return 0;
  uint32_t size = c->size;
  // A cookie's value is the session it stands for.
  _quvHttpCtxFreeSecret(ctxId, c->value);
  for (char* text : {c->name, c->domain, c->path, c->comment, c->commentUrl})
    _quvHttpCtxFree(ctxId, text);
  _quvHttpCtxFree(ctxId, c->ports);
  _quvHttpCtxFree(ctxId, c);
  return size;
}

// Each next pointer is read before its cookie is freed. Returns the sum of the sizes freed.
uint32_t _quvHttpCookieFreeCookieList(int ctxId, QuvHttpCookieElement* list) {
  uint32_t total = 0;
  while (list != nullptr) {
    QuvHttpCookieElement* next = list->next;
    total += freeCookieElement(ctxId, list);
    list = next;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// Making cookies.

int32_t createCookie(QuvHttpCookieCommonInfo* jar, const QuvHttpCookieParts& p,
                     QuvHttpCookieElement** out) {
  *out = nullptr;
  // Each text counts with its NUL and each port as 2 bytes. For name "sid", value "abc", domain
  // ".example.com" and path "/", that is 4 + 4 + 13 + 2 = 23.
  uint64_t size = 0;
  for (const char* text : {p.domain, p.path, p.comment, p.commentUrl}) {
    if (text) size += std::strlen(text) + 1;
  }
  if (p.name) size += p.nameLength + 1;
  if (p.value) size += p.valueLength + 1;
  size += 2ull * p.portCount;
  // The limits are read under the lock, which is let go before allocating.
  uint32_t maxSize, allowance;
  {
    JarLock lock(jar);
    maxSize = jar->maxSize;
    allowance = jar->attrAllowance;
  }
  uint64_t nameLength = p.name ? p.nameLength : 0;
  uint64_t valueLength = p.value ? p.valueLength : 0;
  // The name alone, and the name with the value, must each fit maxSize; the whole record,
  // attributes included, may go up to attrAllowance past it.
  if (nameLength > maxSize || nameLength + valueLength > maxSize ||
      size > uint64_t(maxSize) + allowance || size > UINT32_MAX)
    return kQuvHttpErrorBufferTooSmall;

  int ctx = jar->ctxId;
  auto* c =
      static_cast<QuvHttpCookieElement*>(_quvHttpCtxZalloc(ctx, sizeof(QuvHttpCookieElement)));
  if (c == nullptr) return kQuvHttpErrorNoMemory;
  bool ok = true;
  // After the first failed copy no more copies are made. A null text stays null, which keeps
  // nameless and valueless cookies distinct.
  auto copy = [&](const char* text, size_t length, char** field) {
    if (text == nullptr || !ok) return;
    *field = _quvHttpCtxStrndup(ctx, text, length);
    if (*field == nullptr) ok = false;
  };
  copy(p.name, p.nameLength, &c->name);
  copy(p.value, p.valueLength, &c->value);
  copy(p.domain, p.domain ? std::strlen(p.domain) : 0, &c->domain);
  copy(p.path, p.path ? std::strlen(p.path) : 0, &c->path);
  copy(p.comment, p.comment ? std::strlen(p.comment) : 0, &c->comment);
  copy(p.commentUrl, p.commentUrl ? std::strlen(p.commentUrl) : 0, &c->commentUrl);
  if (ok && p.portCount > 0) {
    c->ports = static_cast<uint16_t*>(_quvHttpCtxMalloc(ctx, sizeof(uint16_t) * p.portCount));
    if (c->ports == nullptr) {
      ok = false;
    } else {
      std::memcpy(c->ports, p.ports, sizeof(uint16_t) * p.portCount);
      c->portCount = p.portCount;
    }
  }
  // Fields that were never copied are still zero from the zeroed allocation, so freeCookieElement
  // can free a partly built cookie.
  c->size = uint32_t(size);
  if (!ok) {
    freeCookieElement(ctx, c);
    return kQuvHttpErrorNoMemory;
  }
  c->expiry = p.expiry;
  c->secure = p.secure;
  *out = c;
  return 0;
}

int32_t parseCookie(int ctxId, const char* value, uint32_t length, const char* host,
                    const char* path, QuvHttpCookieList* out) {
  if (value == nullptr || host == nullptr || out == nullptr) return kQuvHttpErrorInvalidArgument;
  *out = QuvHttpCookieList{};
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  // A length of 0 means the value is NUL-terminated.
  std::string_view text(value, length ? length : std::strlen(value));
  QuvRtcTick now = _quvHttpCookieNow();
  ParsedCookie c;
  SplitValue(text, now, &c);
  // A value with no cookie item is kQuvHttpErrorInvalidArgument, which _quvHttpCookieParse passes
  // on, so a response carrying it fails.
  if (!c.haveItem) return kQuvHttpErrorInvalidArgument;
  // A refused Domain attribute returns 0 with an empty list: the cookie is dropped without an
  // error.
  if (c.domainRefused) return 0;
  // A line break or NUL would end the Cookie field the value is sent in, or cut its text.
  if (HasLineBreakOrNul(text)) return 0;

  std::string_view domainText = c.haveDomain ? c.domain : std::string_view(host);
  // A domain too long for the buffer is dropped the same way.
  if (domainText.size() > kQuvHttpUriHostMax) return 0;
  // The two extra bytes hold the added leading dot and the NUL.
  char domain[kQuvHttpUriHostMax + 2];
  CookieDomain(domainText, domain);
  if (cmpDomainSuffix(domain, host) != 0) return kQuvHttpErrorHeaderArgument;
  // When evil.com.au sends Domain=com.au, the name is a public suffix and not the host itself, so
  // the cookie is dropped.
  if (c.haveDomain && _quvHttpCookieIsPublicSuffix(domainText.data(), domainText.size())) {
    // Only the host itself may name its own public suffix, and then gets a cookie for itself
    // alone: a domain without its leading '.' matches that host only.
    if (!EqualsNoCase(WithoutDots(domainText), WithoutDots(host))) return 0;
    // The host, with its dots trimmed, replaces the domain; without a leading dot, cmpDomainSuffix
    // matches that host alone.
    std::string_view self = WithoutDots(host);
    std::memcpy(domain, self.data(), self.size());
    domain[self.size()] = '\0';
  }

  std::string_view pathText = c.havePath ? c.path : DefaultPath(path);
  if (pathText.size() > kQuvHttpUriPathMax) return kQuvHttpErrorBufferTooSmall;
  // The path is duplicated because quvHttpUriSweepPath works in place on a NUL-terminated text,
  // while the view may point into the field or into the request path.
  char* swept = _quvHttpCtxStrndup(ctxId, pathText.data(), pathText.size());
  if (swept == nullptr) return kQuvHttpErrorNoMemory;
  quvHttpUriSweepPath(swept, swept, unsigned(pathText.size() + 1));

  QuvHttpCookieParts parts{};
  // The name and value point into the field text; createCookie copies them.
  if (!c.nameAbsent) {
    parts.name = c.name.data();
    parts.nameLength = c.name.size();
  }
  if (!c.valueAbsent) {
    parts.value = c.value.data();
    parts.valueLength = c.value.size();
  }
  parts.domain = domain;
  parts.path = swept;
  // Max-Age takes precedence over Expires; with neither the expiry is 0, meaning a cookie without
  // expiry.
  parts.expiry = c.haveMaxAge ? c.maxAgeExpiry : c.expiresExpiry;
  parts.secure = c.secure ? 1 : 0;
  QuvHttpCookieElement* element;
  int32_t rc = createCookie(jar, parts, &element);
  // The swept path can be freed at once because createCookie has copied it.
  _quvHttpCtxFree(ctxId, swept);
  // Over the size limits this is kQuvHttpErrorBufferTooSmall; quvHttpAddCookie returns it, while
  // _quvHttpCookieParse turns it into 0.
  if (rc != 0) return rc;
  out->head = element;
  out->num = 1;
  out->size = element->size;
  return 0;
}

int32_t _quvHttpCookieParse(int ctxId, const char* value, uint32_t length, const char* host,
                            const char* path, QuvHttpCookieList* out) {
  // Only these three errors pass through. Any other, such as a domain that does not cover the host
  // or a cookie over the limits, becomes 0 with an empty list, so the cookie is dropped and the
  // response goes on.
  int32_t rc = parseCookie(ctxId, value, length, host, path, out);
  if (rc == kQuvHttpErrorNotInitialized || rc == kQuvHttpErrorNoMemory ||
      rc == kQuvHttpErrorInvalidArgument)
    return rc;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Storing.

int32_t _quvHttpCookieInsert(int ctxId, QuvHttpCookieList* list) {
  // The list is taken over: if the jar cannot be found, its cookies are freed and the list
  // cleared.
  if (list == nullptr) return kQuvHttpErrorInvalidArgument;
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) {
    _quvHttpCookieFreeCookieList(ctxId, list->head);
    *list = QuvHttpCookieList{};
    return rc;
  }
  return insertCookie(jar, list);
}

int32_t insertCookie(QuvHttpCookieCommonInfo* jar, QuvHttpCookieList* list) {
  if (list == nullptr) return kQuvHttpErrorInvalidArgument;
  // The list is taken over and cleared at once; from here on the jar, or a discard, owns its
  // cookies.
  QuvHttpCookieElement* fresh = list->head;
  uint32_t newNum = list->num;
  uint32_t newSize = list->size;
  *list = QuvHttpCookieList{};
  if (fresh == nullptr) return 0;
  int ctx = jar->ctxId;
  QuvRtcTick now = _quvHttpCookieNow();

  JarLock lock(jar);
  // The room is clamped at 0 when totalSize has reached the maximum.
  auto room = [&] {
    return jar->totalMaxSize > jar->totalSize ? jar->totalMaxSize - jar->totalSize : 0;
  };
  // The count is tested as maxNum - num < newNum so that num + newNum cannot overflow.
  auto numFull = [&] { return jar->num >= jar->maxNum || jar->maxNum - jar->num < newNum; };
  if (room() < newSize || numFull()) {
    // Whole domains go, least recently used first, until enough cookies have gone.
    uint32_t want = std::max<uint32_t>(10, newNum);
    uint32_t evicted = 0;
    QuvHttpCookieDomain* d = jar->lruTail;
    while (d != nullptr && evicted < want) {
      // The next record toward the head is read first because Settle may free d. A held record is
      // marked but stays until its holders release it.
      QuvHttpCookieDomain* toward_head = d->lruPrev;
      if (!d->removed && d->num > 0) {
        evicted += d->num;
        RemoveDomain(jar, d, true);
        Settle(jar, d);
      }
      d = toward_head;
    }
  }
  // Still no room: the new cookies are discarded. The count limit is held too, so that a jar
  // whose cookies are all held by searches does not grow past it.
  if (room() < newSize || numFull()) {
    // When there is still no room the new cookies are dropped and 0 is returned.
    _quvHttpCookieFreeCookieList(ctx, fresh);
    return 0;
  }

  // The record is chosen by the first cookie's domain. The domain must match byte for byte, so the
  // same domain written in another case gets a record of its own.
  const char* domainText = fresh->domain;
  uint32_t bucket = getCookieIndex(domainText);
  QuvHttpCookieDomain* found = nullptr;
  for (QuvHttpCookieDomain* d = jar->buckets[bucket]; d != nullptr; d = d->bucketNext) {
    // Removed records are skipped, so a new record can sit beside one that is waiting for its
    // holders.
    if (!d->removed && std::strcmp(d->domain, domainText) == 0) {
      found = d;
      break;
    }
  }

  if (found != nullptr) {
    // The hold keeps Settle from freeing the record while its cookies are marked below; the call
    // at the end releases it.
    ++found->refCount;
    // The per-domain limit: expired cookies and those without expiry go first, oldest first,
    // then any, oldest first.
    int64_t excess = int64_t(found->num) + newNum - int64_t(jar->maxNumPerDomain);
    for (int pass = 0; pass < 2 && excess > 0; ++pass) {
      for (QuvHttpCookieElement* c = found->cookies; c != nullptr && excess > 0; c = c->next) {
        if (c->removed) continue;
        // Cookies are appended at the tail, so the walk meets the oldest first. The first pass
        // takes only expired cookies and those without expiry.
        if (pass == 0 && !(c->expiry == 0 || _quvHttpCookieExpired(c->expiry, now))) continue;
        RemoveCookie(jar, found, c);
        --excess;
      }
    }
    // Replacement: same name and path, or both nameless, or both without a value.
    for (QuvHttpCookieElement* c = found->cookies; c != nullptr; c = c->next) {
      if (c->removed) continue;
      for (QuvHttpCookieElement* n = fresh; n != nullptr; n = n->next) {
        bool bothNameless = c->name == nullptr && n->name == nullptr;
        bool bothValueless = c->value == nullptr && n->value == nullptr;
        bool same = c->name && n->name && std::strcmp(c->name, n->name) == 0 &&
                    std::strcmp(c->path, n->path) == 0;
        if (bothNameless || bothValueless || same) {
          RemoveCookie(jar, found, c);
          break;
        }
      }
    }
    // The new cookies go at the tail, behind the older ones.
    QuvHttpCookieElement** tail = &found->cookies;
    while (*tail) tail = &(*tail)->next;
    *tail = fresh;
    found->num += newNum;
    LruMoveToHead(jar, found);
    jar->totalSize += newSize;
    jar->num += newNum;
    // This drops the hold taken above and settles without locking again, which frees the cookies
    // just marked if no search holds the record.
    unlockCookieListWithFlag(jar, found, false);
  } else {
    auto* d =
        static_cast<QuvHttpCookieDomain*>(_quvHttpCtxZalloc(ctx, sizeof(QuvHttpCookieDomain)));
    // The record owns its own copy of the domain text, apart from the cookies' copies.
    char* copy = d ? _quvHttpCtxStrndup(ctx, domainText, std::strlen(domainText)) : nullptr;
    if (copy == nullptr) {
      _quvHttpCtxFree(ctx, d);
      _quvHttpCookieFreeCookieList(ctx, fresh);
      return kQuvHttpErrorNoMemory;
    }
    d->domain = copy;
    d->cookies = fresh;
    d->num = newNum;
    // A new record is appended at the tail of its bucket, with its back link set.
    QuvHttpCookieDomain** link = &jar->buckets[bucket];
    QuvHttpCookieDomain* prev = nullptr;
    while (*link) {
      prev = *link;
      link = &(*link)->bucketNext;
    }
    *link = d;
    d->bucketPrev = prev;
    LruPushHead(jar, d);
    jar->totalSize += newSize;
    jar->num += newNum;
  }
  // The peaks only ever rise; _quvHttpEndCookieOnCtx resets them.
  jar->peakTotalSize = std::max(jar->peakTotalSize, jar->totalSize);
  jar->peakNum = std::max(jar->peakNum, jar->num);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Searching and the Cookie value.

int32_t _quvHttpSearchCookie(int ctxId, const char* host, const char* path, const char* scheme,
                             QuvHttpCookieSearch* out) {
  if (host == nullptr || out == nullptr) return kQuvHttpErrorInvalidArgument;
  *out = QuvHttpCookieSearch{};
  out->ctxId = ctxId;
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  // A null or empty path is searched as "/".
  const char* requestPath = path && *path ? path : "/";
  // The scheme is compared ignoring case; a secure cookie is sent only over https.
  bool https = scheme != nullptr && strcasecmp(scheme, "https") == 0;

  QuvHttpCookieSortEntry* anchor = nullptr;
  int32_t rc = 0;
  {
    JarLock lock(jar);
    // Only one bucket is searched, found the same way insertCookie found it, from the host's
    // minimum domain.
    for (QuvHttpCookieDomain* d = jar->buckets[getCookieIndex(host)]; d && rc == 0;
         d = d->bucketNext) {
      if (d->removed || cmpDomainSuffix(d->domain, host) != 0) continue;
      // Each matching record is held and moved to the LRU head, even one with no cookie matching
      // the path.
      auto* held =
          static_cast<QuvHttpCookieHeld*>(_quvHttpCtxMalloc(ctxId, sizeof(QuvHttpCookieHeld)));
      if (held == nullptr) {
        rc = kQuvHttpErrorNoMemory;
        break;
      }
      ++d->refCount;
      held->domain = d;
      held->next = out->held;
      out->held = held;
      LruMoveToHead(jar, d);
      for (QuvHttpCookieElement* c = d->cookies; c != nullptr; c = c->next) {
        if (c->removed || !PathMatches(c->path, requestPath) || (c->secure && !https)) continue;
        QuvHttpCookieSortEntry* e = NewEntry(out);
        if (e == nullptr) {
          rc = kQuvHttpErrorNoMemory;
          break;
        }
        e->cookie = c;
        e->prev = e->next = nullptr;
        // The first match is the anchor that Place sorts every later match around.
        if (anchor == nullptr) {
          anchor = e;
          out->head = e;
        } else {
          Place(out, anchor, e);
        }
      }
    }
  }
  // With no match the result is kQuvHttpErrorNotFound, and the holds already taken are released.
  if (rc == 0 && anchor == nullptr) rc = kQuvHttpErrorNotFound;
  if (rc != 0) _quvHttpCookieFreeSortBlock(out);
  return rc;
}

void _quvHttpCookieFreeSortBlock(QuvHttpCookieSearch* s) {
  if (s == nullptr) return;
  int ctx = s->ctxId;
  if (s->held != nullptr) {
    QuvHttpCookieCommonInfo* jar = nullptr;
    // If the jar is gone the holds are not released, but the hold nodes and blocks are still
    // freed.
    if (_quvHttpCookieJarOf(ctx, &jar) == 0) {
      JarLock lock(jar);
      // The holds are released under one lock; the last holder of a removed record frees it.
      for (QuvHttpCookieHeld* h = s->held; h; h = h->next)
        unlockCookieListWithFlag(jar, h->domain, false);
    }
    while (QuvHttpCookieHeld* h = s->held) {
      s->held = h->next;
      _quvHttpCtxFree(ctx, h);
    }
  }
  while (QuvHttpCookieSortBlock* b = s->blocks) {
    s->blocks = b->next;
    _quvHttpCtxFree(ctx, b);
  }
  s->head = nullptr;
}

int32_t _quvHttpCreateCookieHeader(const QuvHttpCookieSearch* search, char* out, unsigned* require,
                                   unsigned prepare) {
  if (search == nullptr || (out == nullptr && require == nullptr))
    return kQuvHttpErrorInvalidArgument;
  QuvRtcTick now = _quvHttpCookieNow();
  // The cookies' texts never change and their records are held: no lock is needed here.
  auto text = [](const QuvHttpCookieElement* c, std::string_view* a, std::string_view* b) {
    *a = c->name ? std::string_view(c->name) : std::string_view();
    *b = c->value ? std::string_view(c->value) : std::string_view();
    return c->name != nullptr || c->value != nullptr;
  };
  // Each cookie needs 2 bytes for "; " and the NUL takes the place of the last pair, so there is
  // one spare byte. For "a=1" and "b=2": 1 + 5 + 5 = 11, holding "a=1; b=2" and its NUL in 9.
  uint64_t need = 1;
  bool any = false;
  for (const QuvHttpCookieSortEntry* e = search->head; e; e = e->next) {
    std::string_view name, value;
    // Both passes use the same now, so the count and the writing skip the same cookies. Cookies
    // with neither a name nor a value are skipped.
    if (_quvHttpCookieExpired(e->cookie->expiry, now) || !text(e->cookie, &name, &value)) continue;
    // '=' is written only when there is both a name and a value: a nameless cookie gives "v" and a
    // valueless one gives "n".
    size_t length = name.size() + value.size() + (e->cookie->name && e->cookie->value ? 1 : 0);
    need += length + 2;
    any = true;
  }
  if (!any) return kQuvHttpErrorNotFound;
  if (need > UINT32_MAX) return kQuvHttpErrorBufferTooSmall;
  // The size is reported even when the buffer then turns out too small.
  if (require) *require = unsigned(need);
  // With no buffer, the call only measures.
  if (out == nullptr) return 0;
  if (prepare < need) return kQuvHttpErrorBufferTooSmall;
  size_t at = 0;
  for (const QuvHttpCookieSortEntry* e = search->head; e; e = e->next) {
    std::string_view name, value;
    if (_quvHttpCookieExpired(e->cookie->expiry, now) || !text(e->cookie, &name, &value)) continue;
    name.copy(out + at, name.size());
    at += name.size();
    if (e->cookie->name && e->cookie->value) out[at++] = '=';
    value.copy(out + at, value.size());
    at += value.size();
    out[at++] = ';';
    out[at++] = ' ';
  }
  // The last "; " becomes the end of the text.
  out[at - 2] = '\0';  // the last "; " goes
  return 0;
}

int32_t _quvHttpGetCookie(int ctxId, const char* host, const char* path, const char* scheme,
                          char* out, unsigned* require, unsigned prepare) {
  QuvHttpCookieSearch search;
  if (int32_t rc = _quvHttpSearchCookie(ctxId, host, path, scheme, &search); rc != 0) return rc;
  int32_t rc = _quvHttpCreateCookieHeader(&search, out, require, prepare);
  // The search is freed, and its holds released, whatever the result.
  _quvHttpCookieFreeSortBlock(&search);
  return rc;
}

int32_t _quvHttpGetCookieWithURL(int ctxId, const char* url, char* out, unsigned* require,
                                 unsigned prepare) {
  QuvHttpUriElement element;
  void* pool = nullptr;
  // The parsed URL lives in a pool, which is freed afterwards as a secret.
  if (int32_t rc = _quvHttpUriParseOnCtx(ctxId, url, &element, &pool); rc != 0) return rc;
  int32_t rc = _quvHttpGetCookie(ctxId, element.hostname, element.path, element.scheme, out,
                                 require, prepare);
  _quvHttpCtxFreeSecret(ctxId, pool);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Limits and statistics.

uint32_t _quvHttpGetConfCookieMaxNumEveryDomain(int ctxId) {
  QuvHttpCookieCommonInfo* jar;
  // Without a jar this reports 0, and _quvHttpRecvCookies then skips every Set-Cookie field.
  if (_quvHttpCookieJarOf(ctxId, &jar) != 0) return 0;
  JarLock lock(jar);
  return jar->maxNumPerDomain;
}

namespace {

// A pointer to a member lets one function set any of the four limits. The value is stored as
// given, 0 included.
int32_t SetLimit(int ctxId, uint32_t QuvHttpCookieCommonInfo::*field, uint32_t value) {
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  JarLock lock(jar);
  jar->*field = value;
  return 0;
}

// The public setters empty the jar first: cookies stored under the old limits would not keep
// the new ones.
int32_t FlushAndSetLimit(int ctxId, int32_t (*set)(int, uint32_t), uint32_t value) {
  // The jar is flushed before the new limit is set, and the two steps are taken under separate
  // locks.
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  if (int32_t rc = _quvHttpCookieFlush(ctxId); rc != 0) return rc;
  return set(ctxId, value);
}

}  // namespace

int32_t _quvHttpSetConfCookieMaxNumEveryDomain(int ctxId, uint32_t value) {
  return SetLimit(ctxId, &QuvHttpCookieCommonInfo::maxNumPerDomain, value);
}
int32_t _quvHttpSetConfCookieMaxNum(int ctxId, uint32_t value) {
  return SetLimit(ctxId, &QuvHttpCookieCommonInfo::maxNum, value);
}
int32_t _quvHttpSetConfCookieMaxSize(int ctxId, uint32_t value) {
  return SetLimit(ctxId, &QuvHttpCookieCommonInfo::maxSize, value);
}
int32_t _quvHttpSetConfCookieTotalMaxSize(int ctxId, uint32_t value) {
  return SetLimit(ctxId, &QuvHttpCookieCommonInfo::totalMaxSize, value);
}

int32_t _quvHttpGetCookieStats(int ctxId, QuvHttpCookieStats* stats) {
  // stats is not checked here; quvHttpGetCookieStats checks it before calling.
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  JarLock lock(jar);
  stats->totalSize = jar->totalSize;
  stats->num = jar->num;
  stats->peakTotalSize = jar->peakTotalSize;
  stats->peakNum = jar->peakNum;
  stats->removedNum = jar->removedNum;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The debug printout. A cookie's value is never printed, only its length: values are often
// session keys.

int32_t _quvHttpDbgDumpCookie(int ctxId) {
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  QuvRtcTick now = _quvHttpCookieNow();
  // "-" is what stays printed if formatting fails.
  char nowText[40] = "-";
  quvRtcFormatRFC3339LocalTime(nowText, &now);
  JarLock lock(jar);
  for (QuvHttpCookieDomain* d = jar->lruTail; d != nullptr; d = d->lruPrev) {
    if (d->removed) continue;
    for (QuvHttpCookieElement* c = d->cookies; c != nullptr; c = c->next) {
      char expiryText[40] = "-";
      if (c->expiry != 0) quvRtcFormatRFC3339LocalTime(expiryText, &c->expiry);
      // A cookie that fails the check gets a warning line and is then printed like any other.
      if (c->discard || c->removed || c->expiry == 0 || _quvHttpCookieExpired(c->expiry, now)) {
        platform::Printf(
            "[HTTP:COOKIE] cookie validate check failed %s discard=%d, deleted = %d expires =%lld "
            "%s currentTick  %lld %s\n",
            c->name ? c->name : "", c->discard, c->removed, static_cast<long long>(c->expiry),
            expiryText, static_cast<long long>(now), nowText);
      }
      platform::Printf("[HTTP:COOKIE] domain %s\n", c->domain);
      if (c->name) platform::Printf("[HTTP:COOKIE] name %s\n", c->name);
      // Only the value's length is printed.
      if (c->value) platform::Printf("[HTTP:COOKIE] value length %zu\n", std::strlen(c->value));
      platform::Printf("[HTTP:COOKIE] path %s\n", c->path);
      platform::Printf("[HTTP:COOKIE] expires %lld %s\n", static_cast<long long>(c->expiry),
                       expiryText);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Public calls.

int32_t quvHttpAddCookie(int ctxId, const char* url, const char* cookie, unsigned cookieLength) {
  // _quvHttpEntry is given whether the arguments are usable.
  if (int32_t rc = _quvHttpEntry(url != nullptr && cookie != nullptr); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  QuvHttpUriElement element;
  void* pool = nullptr;
  if (int32_t rc = _quvHttpUriParseOnCtx(ctxId, url, &element, &pool); rc != 0) return rc;
  QuvHttpCookieList list;
  // parseCookie is called directly, not through _quvHttpCookieParse, so a domain that does not
  // cover the host or a cookie over the limits reaches the caller as an error.
  int32_t rc = parseCookie(ctxId, cookie, cookieLength, element.hostname, element.path, &list);
  // The pool can be freed here: the domain was copied into a buffer and the path duplicated inside
  // parseCookie.
  _quvHttpCtxFreeSecret(ctxId, pool);
  if (rc != 0) return rc;
  // A cookie dropped for a refused domain, a line break or NUL, or a public suffix comes back with
  // an empty list.
  if (list.num == 0) return kQuvHttpErrorInvalidArgument;  // dropped by its domain or its texts
  return _quvHttpCookieInsert(ctxId, &list);
}

int32_t quvHttpGetCookie(int ctxId, const char* url, char* cookie, unsigned* require,
                         unsigned prepare) {
  // A URL, and a buffer or a place for the required size, must be given.
  if (int32_t rc = _quvHttpEntry(url != nullptr && (cookie != nullptr || require != nullptr));
      rc != 0)
    return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpGetCookieWithURL(ctxId, url, cookie, require, prepare);
}

int32_t quvHttpCookieFlush(int ctxId) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpCookieFlush(ctxId);
}

// Each public setter empties the jar before storing the new limit.
int32_t quvHttpSetCookieTotalMaxSize(int ctxId, unsigned value) {
  return FlushAndSetLimit(ctxId, _quvHttpSetConfCookieTotalMaxSize, value);
}
int32_t quvHttpSetCookieMaxSize(int ctxId, unsigned value) {
  return FlushAndSetLimit(ctxId, _quvHttpSetConfCookieMaxSize, value);
}
int32_t quvHttpSetCookieMaxNum(int ctxId, unsigned value) {
  return FlushAndSetLimit(ctxId, _quvHttpSetConfCookieMaxNum, value);
}
int32_t quvHttpSetCookieMaxNumPerDomain(int ctxId, unsigned value) {
  return FlushAndSetLimit(ctxId, _quvHttpSetConfCookieMaxNumEveryDomain, value);
}

int32_t quvHttpGetCookieStats(int ctxId, QuvHttpCookieStats* stats) {
  if (int32_t rc = _quvHttpEntry(stats != nullptr); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpGetCookieStats(ctxId, stats);
}
