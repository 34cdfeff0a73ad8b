// Extra header lists of templates, connections and requests, and the Host value.
#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "http/http_internal.h"

namespace {

// Every byte in the given length is scanned, so a NUL is found even when the text goes on past it.
bool HasLineBreakOrNul(const char* text, size_t length) {
  return std::memchr(text, '\r', length) || std::memchr(text, '\n', length) ||
         std::memchr(text, '\0', length);
}

// Fields whose values are credentials, or tokens and sessions that stand for them.
bool CarriesSecret(const char* name) {
  // Names are compared without regard to case, so "cookie" counts as secret, and a null name, as
  // in a partly built header, does not.
  if (name == nullptr) return false;
  for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (strcasecmp(name, secret) == 0) return true;
  }
  return false;
}

// A secret field's value goes back through _quvHttpCtxFreeSecret, and the name is freed only after
// it, since CarriesSecret reads the name to choose. The function also runs on headers whose name
// or value copy failed.
void FreeHeader(int ctxId, QuvHttpExtraHeader* h) {
  if (CarriesSecret(h->name)) {
    _quvHttpCtxFreeSecret(ctxId, h->value);
  } else {
    _quvHttpCtxFree(ctxId, h->value);
  }
  _quvHttpCtxFree(ctxId, h->name);
  _quvHttpCtxFree(ctxId, h);
}

// CR and LF count as blanks, so the raw-line parser also skips line ends before the name and after
// the colon.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// A field with a line break in its name or value would let its text start fields (or a body) of
// its own in the request; a NUL would cut it. Both are refused here, where every field is made.
int32_t _quvHttpCreateExtraHeaderOnCtx(int ctxId, const char* name, size_t nameLength,
                                       const char* value, size_t valueLength,
                                       QuvHttpExtraHeader** out) {
  // An empty value is allowed but an empty name is not. Both lengths are capped by the header
  // limits, and a CR, LF or NUL anywhere in either is refused before anything is allocated.
  if (name == nullptr || value == nullptr || nameLength == 0 ||
      nameLength > kQuvHttpHeaderNameMax || valueLength > kQuvHttpHeaderValueMax ||
      HasLineBreakOrNul(name, nameLength) || HasLineBreakOrNul(value, valueLength))
    return kQuvHttpErrorInvalidArgument;
  // Zero-filling leaves next and any uncopied pointer null, which is the state FreeHeader expects
  // when a copy below fails.
  auto* h = static_cast<QuvHttpExtraHeader*>(_quvHttpCtxZalloc(ctxId, sizeof(QuvHttpExtraHeader)));
  if (h == nullptr) return kQuvHttpErrorNoMemory;
  // Exactly the given lengths are copied; this is safe from early cut-off because NUL bytes in
  // range were refused above.
  h->name = _quvHttpCtxStrndup(ctxId, name, nameLength);
  h->value = _quvHttpCtxStrndup(ctxId, value, valueLength);
  if (h->name == nullptr || h->value == nullptr) {
    FreeHeader(ctxId, h);
    return kQuvHttpErrorNoMemory;
  }
  *out = h;
  return 0;
}

int32_t _quvHttpCopyHeaderListOnCtx(int ctxId, const QuvHttpExtraHeader* src,
                                    QuvHttpExtraHeader** dst) {
  // tail always points at the link where the next copy goes, so the copy keeps the source order.
  QuvHttpExtraHeader* head = nullptr;
  QuvHttpExtraHeader** tail = &head;
  for (const QuvHttpExtraHeader* h = src; h; h = h->next) {
    QuvHttpExtraHeader* copy;
    int32_t rc = _quvHttpCreateExtraHeaderOnCtx(ctxId, h->name, std::strlen(h->name), h->value,
                                                std::strlen(h->value), &copy);
    // On a failed copy, the copies made so far are freed and *dst is left untouched.
    if (rc != 0) {
      _quvHttpFreeHeaderListOnCtx(ctxId, &head);
      return rc;
    }
    *tail = copy;
    tail = &copy->next;
  }
  *dst = head;
  return 0;
}

// The head is moved forward before each header is freed, so *list is null when the function
// returns.
void _quvHttpFreeHeaderListOnCtx(int ctxId, QuvHttpExtraHeader** list) {
  while (QuvHttpExtraHeader* h = *list) {
    *list = h->next;
    FreeHeader(ctxId, h);
  }
}

// Only the first field with the name, matched without regard to case, is removed; callers that
// want every match call it again until it reports not found.
int32_t _quvHttpDeleteHttpHeaderOnCtx(int ctxId, QuvHttpExtraHeader** list, const char* name) {
  if (name == nullptr) return kQuvHttpErrorNotFound;
  for (QuvHttpExtraHeader** link = list; *link; link = &(*link)->next) {
    if (strcasecmp((*link)->name, name) == 0) {
      QuvHttpExtraHeader* h = *link;
      *link = h->next;
      FreeHeader(ctxId, h);
      return 0;
    }
  }
  return kQuvHttpErrorNotFound;
}

// The first match in list order is returned, and since new fields are put at the head, that is the
// newest one.
const char* _quvHttpSearchExtraHeader(const QuvHttpExtraHeader* list, const char* name) {
  for (const QuvHttpExtraHeader* h = list; h; h = h->next) {
    if (strcasecmp(h->name, name) == 0) return h->value;
  }
  return nullptr;
}

int32_t _quvHttpCreateHostHeaderOnCtx(int ctxId, int32_t scheme, const char* host, uint16_t port,
                                      char** out) {
  // Any scheme other than http is given as "https", and only the host and port parts are asked
  // for.
  QuvHttpUriElement e{};
  e.opaque = 1;
  e.scheme = scheme != kQuvHttpSchemeHttp ? "https" : "http";
  e.hostname = host;
  e.port = port;
  unsigned need = 0;
  // The first pass, with a null buffer, only reports the size needed into need; the second builds
  // into a buffer of that size and frees it if the build fails.
  if (int32_t rc = quvHttpUriBuild(nullptr, &need, 0, &e, kQuvHttpUriHost | kQuvHttpUriPort);
      rc != 0)
    return rc;
  auto* text = static_cast<char*>(_quvHttpCtxMalloc(ctxId, need));
  if (text == nullptr) return kQuvHttpErrorNoMemory;
  int32_t rc = quvHttpUriBuild(text, nullptr, need, &e, kQuvHttpUriHost | kQuvHttpUriPort);
  if (rc != 0) {
    _quvHttpCtxFree(ctxId, text);
    return rc;
  }
  *out = text;
  return 0;
}

void _quvHttpPutExtraHeaderOnCtx(int ctxId, QuvHttpExtraHeader** list, QuvHttpExtraHeader* h,
                                 unsigned mode) {
  // Mode 0 replaces: every field with the same name, in any case, is freed first. Any other mode
  // keeps them, so duplicates remain.
  if (mode == 0) {
    for (QuvHttpExtraHeader** link = list; *link;) {
      if (strcasecmp((*link)->name, h->name) == 0) {
        QuvHttpExtraHeader* old = *link;
        *link = old->next;
        FreeHeader(ctxId, old);
      } else {
        link = &(*link)->next;
      }
    }
  }
  // The new field always goes at the head of the list.
  h->next = *list;
  *list = h;
}

int32_t _quvHttpAddExtraHeaderById(int32_t id, const char* name, size_t nameLength,
                                   const char* value, size_t valueLength, unsigned mode) {
  QuvHttpObjectAccess access;
  // The header is built after the object is opened and before the global lock is taken, so only
  // the list change is done under the lock.
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpExtraHeader* h;
  if (int32_t rc =
          _quvHttpCreateExtraHeaderOnCtx(access.ctxId(), name, nameLength, value, valueLength, &h);
      rc != 0)
    return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  _quvHttpPutExtraHeaderOnCtx(access.ctxId(), &access.settings()->extraHeaders, h, mode);
  return 0;
}

int32_t _quvHttpDeleteHttpHeaderById(int32_t id, const char* name) {
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  // Matches are removed one at a time until none is left; the result is 0 if at least one was
  // removed.
  int removed = 0;
  while (_quvHttpDeleteHttpHeaderOnCtx(access.ctxId(), &access.settings()->extraHeaders, name) == 0)
    ++removed;
  return removed > 0 ? 0 : kQuvHttpErrorNotFound;
}

// The check on mode (0 or 1) and on the pointers is handed to _quvHttpEntry, and any nonzero
// result it gives is returned as is.
int32_t quvHttpAddRequestHeader(int id, const char* name, const char* value, unsigned mode) {
  if (int32_t rc = _quvHttpEntry(mode <= 1 && name != nullptr && value != nullptr); rc != 0)
    return rc;
  return _quvHttpAddExtraHeaderById(id, name, std::strlen(name), value, std::strlen(value), mode);
}

int32_t quvHttpAddRequestHeaderRaw(int id, const char* line, int mode) {
  // Only mode 1 is accepted, so a raw line is always added after any fields it shares a name with.
  if (int32_t rc = _quvHttpEntry(mode == 1 && line != nullptr); rc != 0) return rc;
  // "name: value": the name from the first byte that is not white space up to the first ':';
  // the value from the first byte after it that is not white space to the end of the line.
  const char* name = line;
  while (IsBlank(*name)) ++name;
  // Blanks before the colon stay in the name, so "X-A : b" names "X-A ". The value runs to the end
  // of the string, so "X-A: b\r\n" carries a CR and is refused by the field check.
  const char* colon = std::strchr(name, ':');
  if (colon == nullptr || colon == name) return kQuvHttpErrorInvalidArgument;
  const char* value = colon + 1;
  while (IsBlank(*value)) ++value;
  return _quvHttpAddExtraHeaderById(id, name, size_t(colon - name), value, std::strlen(value), 1);
}

int32_t quvHttpRemoveRequestHeader(int id, const char* name) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  // The null name is tested only after _quvHttpEntry has run, and it gives NotFound rather than an
  // argument error.
  if (name == nullptr) return kQuvHttpErrorNotFound;
  return _quvHttpDeleteHttpHeaderById(id, name);
}
