// XML text writer: a document of the store, from a node along its siblings and subtrees, as
// compact XML text (no indentation, no line breaks).
//
// Texts, attribute values and CDATA contents are written with "&", "<", ">" and the double quote
// escaped, so that stored data can never make markup and the output always parses again.
#include <cstring>

#include "xml/core/zqle_doc.h"

const char zQUtils::zQUtilsEntityChrsRes[5] = {'&', '"', '<', '>', '\''};
const char* const zQUtils::entityChrs[5] = {"&amp;", "&quot;", "&lt;", "&gt;", "&apos;"};

namespace {

constexpr unsigned int kSmallBuffer = 512;
constexpr unsigned int kBufferSlack = 288;
constexpr unsigned int kGeometricLimit = 2048;
constexpr unsigned int kLinearStep = 512;
constexpr unsigned int kEntityPiece = 14;

// Escape form of each byte: 0 for bytes written as they are.
struct EscapeTable {
  const char* form[256] = {};
  uint8_t length[256] = {};
  constexpr EscapeTable() {
    form['&'] = "&amp;";
    length['&'] = 5;
    form['<'] = "&lt;";
    length['<'] = 4;
    form['>'] = "&gt;";
    length['>'] = 4;
    form['"'] = "&quot;";
    length['"'] = 6;
  }
};
constexpr EscapeTable kEscape;

size_t EscapedLength(const char* text, size_t n) {
  size_t extra = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t l = kEscape.length[static_cast<uint8_t>(text[i])];
    if (l != 0) extra += l - 1u;
  }
  return n + extra;
}

class Out {
 public:
  Out(char** buffer, unsigned int* used, unsigned int* capacity)
      : buffer_(buffer), used_(used), capacity_(capacity) {}

  // Room for `piece` more bytes and the terminator.
  bool reserve(size_t piece) {
    const uint64_t need = uint64_t{*used_} + piece + 1;
    if (need <= *capacity_) return true;
    if (need > INT32_MAX) return failed();
    uint64_t cap = *capacity_;
    // Doubling while small, then by half the capacity (at least 512 bytes): amortised linear
    // cost for large documents.
    cap = cap <= kGeometricLimit ? cap * 2 : cap + (cap / 2 > kLinearStep ? cap / 2 : kLinearStep);
    if (cap < need) cap = need;
    if (cap > INT32_MAX) cap = need;
    auto* fresh = static_cast<char*>(zQleMemAlloc(static_cast<unsigned int>(cap)));
    if (fresh == nullptr) return failed();
    if (*used_ > 0) std::memcpy(fresh, *buffer_, *used_);
    zQleMemFree(*buffer_);
    *buffer_ = fresh;
    *capacity_ = static_cast<unsigned int>(cap);
    return true;
  }
  void put(const char* text, size_t n) {
    std::memcpy(*buffer_ + *used_, text, n);
    *used_ += static_cast<unsigned int>(n);
  }
  void put(char c) { (*buffer_)[(*used_)++] = c; }
  bool write(const char* text, size_t n) {
    if (!reserve(n)) return false;
    put(text, n);
    return true;
  }
  // One pass: each run of plain bytes is copied at once; room is made per run.
  bool writeEscaped(const char* text, size_t n) {
    size_t i = 0;
    for (;;) {
      size_t end = i;
      while (end < n && kEscape.length[static_cast<uint8_t>(text[end])] == 0) ++end;
      const uint8_t c = end < n ? static_cast<uint8_t>(text[end]) : 0;
      if (!reserve(end - i + (end < n ? kEscape.length[c] : 0))) return false;
      put(text + i, end - i);
      if (end == n) return true;
      put(kEscape.form[c], kEscape.length[c]);
      i = end + 1;
    }
  }
  void putEscaped(const char* text, size_t n) {
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = static_cast<uint8_t>(text[i]);
      if (kEscape.length[c] == 0) continue;
      put(text + run, i - run);
      put(kEscape.form[c], kEscape.length[c]);
      run = i + 1;
    }
    put(text + run, n - run);
  }
  void terminate() { (*buffer_)[*used_] = '\0'; }

 private:
  bool failed() {
    zQleMemFree(*buffer_);
    *buffer_ = nullptr;
    return false;
  }
  char** buffer_;
  unsigned int* used_;
  unsigned int* capacity_;
};

bool IsElementType(int type) {
  return type == kZQKindElementPacked || type == kZQKindElement || type == kZQKindElementWide;
}

bool EndsWith(const char* text, size_t n, const char* tail) {
  const size_t t = std::strlen(tail);
  return n >= t && std::memcmp(text + n - t, tail, t) == 0;
}

}  // namespace

unsigned int zQUtils::FirstBufferSize(const zQleDoc* doc) {
  const unsigned int s = doc->GetTotalSize();
  return s + 32 > 399 ? s + kBufferSlack : kSmallBuffer;
}

char* zQUtils::increaseBuf(char** buffer, int needed, int used, unsigned int* capacity) {
  unsigned int cap = *capacity <= kGeometricLimit ? *capacity * 2 : *capacity + kLinearStep;
  if (needed > 0 && static_cast<unsigned int>(needed) > cap)
    cap = static_cast<unsigned int>(needed);
  auto* fresh = static_cast<char*>(zQleMemAlloc(cap));
  if (fresh == nullptr) return nullptr;
  if (used > 0 && *buffer != nullptr) std::memcpy(fresh, *buffer, static_cast<size_t>(used));
  zQleMemFree(*buffer);
  *buffer = fresh;
  *capacity = cap;
  return fresh;
}

zQResult zQUtils::zQ2XML(const zQleDoc* doc, zQleNode* node, char** buffer, unsigned int* used,
                         unsigned int* capacity) {
  Out out(buffer, used, capacity);
  // Elements whose children are being written; deep documents cost heap, not call stack.
  zQleStack<zQleNode*> stack;
  bool ok = true;

  auto closeOpenTag = [&]() {
    if (!open_) return true;
    open_ = false;
    if (!out.reserve(1)) return false;
    out.put('>');
    return true;
  };
  auto endElement = [&](zQleNode* el) {
    if (open_) {
      open_ = false;
      return out.write("/>", 2);
    }
    const char* name = doc->GetNodeName(el);
    const size_t n = std::strlen(name);
    if (!out.reserve(n + 3)) return false;
    out.put("</", 2);
    out.put(name, n);
    out.put('>');
    return true;
  };

  zQleNode* cur = node;
  while (ok) {
    while (ok && cur != nullptr) {
      const int type = doc->GetNodeType(cur);
      if (IsElementType(type)) {
        ok = closeOpenTag();
        const char* name = doc->GetNodeName(cur);
        const size_t n = std::strlen(name);
        // Room for the start tag and the end tag.
        ok = ok && out.reserve(2 * n + 5);
        if (ok) {
          out.put('<');
          out.put(name, n);
        }
        for (zQleNode* a = doc->GetFirstAttr(cur); ok && a != nullptr; a = doc->GetNextAttr(a)) {
          const char* an = doc->GetAttrName(a);
          const size_t anl = std::strlen(an);
          const char* v = doc->GetAttrValue(a);
          const size_t vl = static_cast<size_t>(doc->GetAttrValueLength(a));
          ok = out.reserve(anl + EscapedLength(v, vl) + 4);
          if (!ok) break;
          out.put(' ');
          out.put(an, anl);
          out.put("=\"", 2);
          out.putEscaped(v, vl);
          out.put('"');
        }
        if (!ok) break;
        open_ = true;
        zQleNode* child = doc->GetChild(cur);
        if (child != nullptr) {
          ok = stack.push(cur);
          cur = child;
          continue;
        }
        ok = endElement(cur);
      } else if (type == kZQKindText || type == kZQKindSkipped) {
        // CDATA contents are character data: written escaped, like texts.
        const char* t = type == kZQKindText ? doc->GetText(cur) : doc->GetSkippedText(cur);
        const int n = doc->GetTextLength(cur);
        if (t != nullptr && n > 0)
          ok = closeOpenTag() && out.writeEscaped(t, static_cast<size_t>(n));
      } else if (type == kZQTypeComment) {
        const char* t = doc->GetSkippedText(cur);
        const size_t n = t != nullptr ? static_cast<size_t>(doc->GetTextLength(cur)) : 0;
        ok = closeOpenTag() && out.reserve(n + 7);
        if (ok) {
          out.put("<!--", 4);
          if (n > 0) out.put(t, n);
          if (!EndsWith(t, n, "-->")) out.put("-->", 3);
        }
      } else if (type == kZQTypePI) {
        // The stored text runs from the target to the closing "?>".
        const char* t = doc->GetSkippedText(cur);
        const size_t n = t != nullptr ? static_cast<size_t>(doc->GetTextLength(cur)) : 0;
        if (n > 0) {
          ok = closeOpenTag() && out.reserve(n + 4);
          if (ok) {
            out.put("<?", 2);
            out.put(t, n);
            if (!EndsWith(t, n, "?>")) out.put("?>", 2);
          }
        }
      } else if (type == kZQKindEntity) {
        ok = closeOpenTag() && out.reserve(kEntityPiece);
        if (!ok) break;
        const int et = const_cast<zQleDoc*>(doc)->GetEntityType(cur);
        if (et >= 0 && et < 5) {
          const char c = zQUtilsEntityChrsRes[et];
          ok = out.writeEscaped(&c, 1);
        } else {
          const char* t = doc->GetEntity(cur);
          if (t != nullptr) ok = out.writeEscaped(t, std::strlen(t));
        }
      }
      // Document type declarations only stand before the root element and are not written.
      if (ok) cur = doc->GetSibling(cur);
    }
    if (!ok || stack.empty()) break;
    cur = stack.pop();
    ok = endElement(cur);
    if (ok) cur = doc->GetSibling(cur);
  }
  if (!ok) {
    if (*buffer != nullptr) {
      zQleMemFree(*buffer);
      *buffer = nullptr;
    }
    return kZQOutOfMemory;
  }
  out.terminate();
  return kZQOk;
}

zQResult zQUtils::zQToXML(const zQleDoc* doc, char** buffer, unsigned int* capacity,
                          bool declaration) {
  if (doc == nullptr || buffer == nullptr || capacity == nullptr) return kZQInvalidArgument;
  unsigned int cap = FirstBufferSize(doc);
  char* buf = static_cast<char*>(zQleMemAlloc(cap));
  if (buf == nullptr) return kZQOutOfMemory;
  unsigned int used = 0;
  if (declaration) {
    used = sizeof(xmlDeclStr) - 1;
    std::memcpy(buf, xmlDeclStr, used);
  }
  buf[used] = '\0';
  open_ = false;
  zQleNode* root = doc->GetRoot();
  if (root != nullptr) zQ2XML(doc, root, &buf, &used, &cap);
  *buffer = buf;
  *capacity = cap;
  return kZQOk;
}
