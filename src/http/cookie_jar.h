// The cookie jar of an HTTP context: its records and the library-private operations that the
// public cookie calls, the request transaction and the export and import share.
//
// A jar holds one domain record per distinct domain text, chained in 16 hash buckets and in one
// list of least recent use; each record holds its cookies, oldest first. Everything is allocated
// from the context's memory space.
//
// Lock: one recursive mutex per jar, "QuvLibHttpCookie", guards the lists, counters and flags. It
// is taken after a request's lock and never while the global or a context lock is held; no
// application callback runs under it. A search holds the domain records it matched by reference
// count instead of the lock, so that a Cookie header can be built from them while other threads
// store cookies: a cookie is first marked removed and freed only when its record's last holder
// lets go, and its texts never change after it was made.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "core/quv_rtc.h"
#include "http/http_internal.h"
#include "http/quv_http.h"

inline constexpr uint32_t kQuvHttpCookieBuckets = 16;
inline constexpr uint32_t kQuvHttpCookieSortBlockEntries = 10;

// Defaults of a new jar.
inline constexpr uint32_t kQuvHttpCookieTotalMaxSize = 81920;
inline constexpr uint32_t kQuvHttpCookieMaxSize = 4096;
inline constexpr uint32_t kQuvHttpCookieAttrAllowance = 512;
inline constexpr uint32_t kQuvHttpCookieMaxNumPerDomain = 50;
inline constexpr uint32_t kQuvHttpCookieMaxNum = 3000;

// One cookie. Its texts are NUL-terminated, owned, and never change once it is made.
struct QuvHttpCookieElement {
  char* name;   // null when the cookie has none
  char* value;  // null when the cookie has none
  char* domain;
  char* path;  // dot segments removed
  char* comment;
  char* commentUrl;
  uint16_t* ports;
  uint32_t portCount;
  QuvHttpCookieElement* next;
  QuvRtcTick expiry;  // 0: none; the cookie lives until it is removed
  uint32_t size;      // sum over the present texts of length + 1, and 2 per port
  int32_t secure;     // only sent to "https"
  int32_t discard;
  int32_t removed;  // freed when its domain record is no longer held
};

struct QuvHttpCookieDomain {
  QuvHttpCookieDomain* bucketNext;
  QuvHttpCookieDomain* bucketPrev;
  QuvHttpCookieDomain* lruNext;   // toward the tail (less recently used)
  QuvHttpCookieDomain* lruPrev;   // toward the head
  QuvHttpCookieElement* cookies;  // oldest first
  int32_t removed;
  int32_t refCount;  // searches building a header from it, operations working on it
  uint32_t num;      // its cookies not marked removed
  char* domain;
};

struct QuvHttpCookieCommonInfo {
  uint32_t totalMaxSize;
  uint32_t totalSize;  // of every cookie not yet freed
  uint32_t maxSize;
  uint32_t peakTotalSize;
  uint32_t attrAllowance;
  QuvHttpCookieDomain* lruHead;
  QuvHttpCookieDomain* lruTail;
  QuvHttpCookieDomain* buckets[kQuvHttpCookieBuckets];
  pthread_mutex_t lock;  // recursive, "QuvLibHttpCookie"
  uint32_t maxNumPerDomain;
  uint32_t maxNum;
  uint32_t peakNum;
  uint32_t num;
  uint32_t removedNum;
  int32_t initialized;
  int32_t ctxId;
};

// New cookies on their way into the jar.
struct QuvHttpCookieList {
  QuvHttpCookieElement* head;
  uint32_t num;
  uint32_t size;
};

// The result of a search: the matching cookies in Cookie-header order (longest path first, then
// longest domain), in blocks of ten entries, and the domain records held until it is freed.
struct QuvHttpCookieSortEntry {
  QuvHttpCookieElement* cookie;
  QuvHttpCookieSortEntry* prev;
  QuvHttpCookieSortEntry* next;
};
struct QuvHttpCookieSortBlock {
  QuvHttpCookieSortEntry entries[kQuvHttpCookieSortBlockEntries];
  uint32_t count;
  QuvHttpCookieSortBlock* next;
};
struct QuvHttpCookieHeld {
  QuvHttpCookieDomain* domain;
  QuvHttpCookieHeld* next;
};
struct QuvHttpCookieSearch {
  int32_t ctxId;
  QuvHttpCookieSortBlock* blocks;
  QuvHttpCookieSortEntry* head;
  QuvHttpCookieHeld* held;
};

// ---------------------------------------------------------------------------------------------
// Domains.

// The minimum domain of a host or domain text (length bytes): the last two labels, or three
// when the second-level label is shorter than three characters and the top-level label is not
// one of the generic three-letter ones. One trailing '.' is ignored and a leading '.' starts no
// label. Returns a pointer into text (its length in *outLength), or null when the text has fewer
// labels than needed.
const char* getMinimumDomain(const char* text, size_t length, size_t* outLength);
// 0 when the cookie domain matches the host, else non-zero.
int cmpDomainSuffix(const char* domain, const char* host);
// The bucket (0..15) of a domain or host text.
uint32_t getCookieIndex(const char* text);
// True when text is a dotted IPv4 address.
bool _quvHttpCookieIsIpv4(const char* text);
// True when a domain text (length bytes; one leading and one trailing '.' ignored, any case) is a
// public suffix by the Public Suffix List (libpsl's built-in list, private entries included):
// a name under which unrelated parties register theirs, such as com.au or github.io.
bool _quvHttpCookieIsPublicSuffix(const char* text, size_t length);

// ---------------------------------------------------------------------------------------------
// The jar.

int32_t _quvHttpInitCookieOnCtx(int ctxId);
int32_t _quvHttpEndCookieOnCtx(int ctxId);
// The context's jar when it is initialised (kQuvHttpErrorNotInitialized otherwise).
int32_t _quvHttpCookieJarOf(int ctxId, QuvHttpCookieCommonInfo** jar);
int32_t _quvHttpCookieFlush(int ctxId);

// The current tick, or 0 when the clock cannot be read.
QuvRtcTick _quvHttpCookieNow();
// A cookie with an expiry is over from that tick on.
inline bool _quvHttpCookieExpired(QuvRtcTick expiry, QuvRtcTick now) {
  return expiry != 0 && expiry <= now;
}

// Parses one Set-Cookie value (length bytes; 0 is taken as up to its NUL) received from host for
// path into *out (at most one cookie). 0 with out->num 0 when the cookie was dropped by its
// domain attribute or its texts; kQuvHttpErrorInvalidArgument for null arguments or a value
// without an item; kQuvHttpErrorHeaderArgument when the domain does not match the host;
// kQuvHttpErrorBufferTooSmall for a cookie over the size limits; kQuvHttpErrorNoMemory.
int32_t parseCookie(int ctxId, const char* value, uint32_t length, const char* host,
                    const char* path, QuvHttpCookieList* out);
// parseCookie for a received field: only kQuvHttpErrorNotInitialized, kQuvHttpErrorNoMemory and
// kQuvHttpErrorInvalidArgument are passed on; any other failure is 0 with no cookie.
int32_t _quvHttpCookieParse(int ctxId, const char* value, uint32_t length, const char* host,
                            const char* path, QuvHttpCookieList* out);

// One element from its parts, checked against the jar's size limits.
struct QuvHttpCookieParts {
  const char* name;
  size_t nameLength;
  const char* value;
  size_t valueLength;
  const char* domain;
  const char* path;
  const char* comment;
  const char* commentUrl;
  const uint16_t* ports;
  uint32_t portCount;
  QuvRtcTick expiry;
  int32_t secure;
};
int32_t createCookie(QuvHttpCookieCommonInfo* jar, const QuvHttpCookieParts& parts,
                     QuvHttpCookieElement** out);

// Stores a list of new cookies of one domain (the jar takes them; what cannot be stored is
// freed). kQuvHttpErrorInvalidArgument for a null list.
int32_t _quvHttpCookieInsert(int ctxId, QuvHttpCookieList* list);
int32_t insertCookie(QuvHttpCookieCommonInfo* jar, QuvHttpCookieList* list);

// Releases a domain record held by a search or an operation (takeLock: the jar lock is not held
// by the caller).
void unlockCookieListWithFlag(QuvHttpCookieCommonInfo* jar, QuvHttpCookieDomain* domain,
                              bool takeLock);

uint32_t freeCookieElement(int ctxId, QuvHttpCookieElement* cookie);
uint32_t _quvHttpCookieFreeCookieList(int ctxId, QuvHttpCookieElement* list);
void _quvHttpCookieFreeSortBlock(QuvHttpCookieSearch* search);

// The cookies for (host, path, scheme). kQuvHttpErrorNotFound when none matches (nothing is
// held then).
int32_t _quvHttpSearchCookie(int ctxId, const char* host, const char* path, const char* scheme,
                             QuvHttpCookieSearch* out);
// The Cookie value of a search, with the size query of the URI routines (out may be null when
// require is given). kQuvHttpErrorNotFound when every cookie has expired,
// kQuvHttpErrorBufferTooSmall when prepare is short.
int32_t _quvHttpCreateCookieHeader(const QuvHttpCookieSearch* search, char* out, unsigned* require,
                                   unsigned prepare);
// Search and Cookie value together, for a host, path and scheme, or for a URL's text.
int32_t _quvHttpGetCookie(int ctxId, const char* host, const char* path, const char* scheme,
                          char* out, unsigned* require, unsigned prepare);
int32_t _quvHttpGetCookieWithURL(int ctxId, const char* url, char* out, unsigned* require,
                                 unsigned prepare);

// Limits and statistics.
uint32_t _quvHttpGetConfCookieMaxNumEveryDomain(int ctxId);
int32_t _quvHttpSetConfCookieMaxNumEveryDomain(int ctxId, uint32_t value);
int32_t _quvHttpSetConfCookieMaxNum(int ctxId, uint32_t value);
int32_t _quvHttpSetConfCookieMaxSize(int ctxId, uint32_t value);
int32_t _quvHttpSetConfCookieTotalMaxSize(int ctxId, uint32_t value);
int32_t _quvHttpGetCookieStats(int ctxId, QuvHttpCookieStats* stats);

int32_t _quvHttpDbgDumpCookie(int ctxId);

// The export and import block.
int32_t _quvHttpCookieExport(int ctxId, void* buf, unsigned prepare, unsigned* require);
int32_t _quvHttpCookieImport(int ctxId, const void* buf, unsigned size);

// ---------------------------------------------------------------------------------------------
// The request side: the Cookie field of a request and the Set-Cookie fields of its response.

// 1 when a field name is "Set-Cookie" (any case), else 0.
int _quvHttpIsCookie(const char* name);
// The application's veto. kQuvHttpErrorInvalidArgument when cookies are off for the request, 0
// without a callback, else the callback's result.
int32_t _quvHttpQueryRecvCookie(QuvHttpRequest* req, const char* cookie, uint32_t length);
int32_t _quvHttpQuerySendCookie(QuvHttpRequest* req, const char* cookieHeader);
// One received Set-Cookie value: parsed for the request's current host and path, offered to the
// receive callback, stored. The errors that end the response's cookie loop are returned.
int32_t _quvHttpCookieReceive(QuvHttpRequest* req, const char* value, uint32_t length);
