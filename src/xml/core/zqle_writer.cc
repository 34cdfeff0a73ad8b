// XML text writer: a document of the store, from a node along its siblings and subtrees, as
// compact XML text (no indentation, no line breaks).
//
// What is written reads back as the same data in any XML reader and in the builder:
// - texts and CDATA contents (written as text) escape "&", "<", ">" and the double quote, and
//   write a carriage return as a character reference (readers turn a raw one into a line feed);
// - attribute values also write tab, line feed and carriage return as character references
//   (readers turn raw ones into spaces);
// - white space at the start of character data that follows markup is written as character
//   references: the builder drops raw white space there, as ignorable;
// - a reference to an entity that is not built in is written back as "&name;".
#include <cstring>
#include <string>

#include "xml/core/zqle_doc.h"

const char zQUtils::zQUtilsEntityChrsRes[5] = {'&', '"', '<', '>', '\''};
const char* const zQUtils::entityChrs[5] = {"&amp;", "&quot;", "&lt;", "&gt;", "&apos;"};

namespace {

constexpr unsigned int kSmallBuffer = 512;
constexpr unsigned int kBufferSlack = 288;
constexpr unsigned int kGeometricLimit = 2048;
constexpr unsigned int kLinearStep = 512;

// Escape form of each byte: null for bytes written as they are.
struct EscapeTable {
  const char* form[256] = {};
  uint8_t length[256] = {};
  constexpr void set(char c, const char* f) {
    form[static_cast<uint8_t>(c)] = f;
    length[static_cast<uint8_t>(c)] = static_cast<uint8_t>(std::char_traits<char>::length(f));
  }
  enum Kind { kText, kAttribute, kLeadingSpace };
  explicit constexpr EscapeTable(Kind kind) {
    if (kind == kLeadingSpace) {
      set(' ', "&#32;");
      set('\t', "&#9;");
      set('\n', "&#10;");
      set('\r', "&#13;");
      return;
    }
    set('&', "&amp;");
    set('<', "&lt;");
    set('>', "&gt;");
    set('"', "&quot;");
    set('\r', "&#13;");
    if (kind == kAttribute) {
      set('\t', "&#9;");
      set('\n', "&#10;");
    }
  }
};
constexpr EscapeTable kTextEscape(EscapeTable::kText);
constexpr EscapeTable kAttrEscape(EscapeTable::kAttribute);
constexpr EscapeTable kLeadingEscape(EscapeTable::kLeadingSpace);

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
  // One pass: each run of plain bytes is copied at once, then its escape; every piece makes its
  // own room as it is written, so no count of the escapes can fall short of what is written.
  bool writeEscaped(const EscapeTable& table, const char* text, size_t n) {
    size_t i = 0;
    for (;;) {
      size_t end = i;
      while (end < n && table.length[static_cast<uint8_t>(text[end])] == 0) ++end;
      if (!write(text + i, end - i)) return false;
      if (end == n) return true;
      const uint8_t c = static_cast<uint8_t>(text[end]);
      if (!write(table.form[c], table.length[c])) return false;
      i = end + 1;
    }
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

// The text of a character-table entry (after its length prefix) and its length; an empty text
// for no entry. One read of the prefix serves both.
const char* EntryText(const uint8_t* entry, size_t* length) {
  *length = 0;
  if (entry == nullptr) return nullptr;
  int k = 0;
  *length = zQleIndex::Read(entry, &k);
  return reinterpret_cast<const char*>(entry + k);
}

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
  // Markup and, since it, at most white space has been written: white space that follows must
  // not be raw, or the builder drops it. At the start nothing is known about what precedes.
  bool afterMarkup = true;

  auto closeOpenTag = [&]() {
    if (!open_) return true;
    open_ = false;
    afterMarkup = true;
    if (!out.reserve(1)) return false;
    out.put('>');
    return true;
  };
  auto endElement = [&](zQleNode* el) {
    afterMarkup = true;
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
  auto characters = [&](const char* t, size_t n) {
    if (t == nullptr || n == 0) return true;
    if (!closeOpenTag()) return false;
    size_t lead = 0;
    if (afterMarkup) {
      while (lead < n && kLeadingEscape.length[static_cast<uint8_t>(t[lead])] != 0) ++lead;
    }
    // The leading white space of a run of character data is escaped whole, whatever nodes it
    // is spread over, so that text written again is written the same.
    if (lead < n) afterMarkup = false;
    return out.writeEscaped(kLeadingEscape, t, lead) &&
           out.writeEscaped(kTextEscape, t + lead, n - lead);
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
          ok = out.reserve(anl + 3);
          if (!ok) break;
          out.put(' ');
          out.put(an, anl);
          out.put("=\"", 2);
          size_t vl = 0;
          const char* v = EntryText(doc->GetAttrValuePtr(a), &vl);
          ok = out.writeEscaped(kAttrEscape, v, vl) && out.write("\"", 1);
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
        size_t n = 0;
        const char* t = EntryText(doc->GetTextPtr(cur), &n);
        ok = characters(t, n);
      } else if (type == kZQTypeComment) {
        const char* t = doc->GetSkippedText(cur);
        const size_t n = t != nullptr ? static_cast<size_t>(doc->GetTextLength(cur)) : 0;
        ok = closeOpenTag() && out.reserve(n + 7);
        if (ok) {
          out.put("<!--", 4);
          if (n > 0) out.put(t, n);
          if (!EndsWith(t, n, "-->")) out.put("-->", 3);
          afterMarkup = true;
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
            afterMarkup = true;
          }
        }
      } else if (type == kZQKindEntity) {
        const int kind = doc->EntityKind(cur);
        if (kind >= 0 && kind < 5) {
          ok = characters(&zQUtilsEntityChrsRes[kind], 1);
        } else if (kind == kZQEntityCharRef) {
          ok = characters(doc->GetEntity(cur), static_cast<size_t>(doc->GetTextLength(cur)));
        } else if (kind == kZQEntityNamed) {
          // Not resolved when read: written back as the reference it was.
          const char* t = doc->GetEntity(cur);
          const size_t n = static_cast<size_t>(doc->GetTextLength(cur));
          ok = closeOpenTag() && out.reserve(n + 2);
          if (ok && t != nullptr) {
            out.put('&');
            out.put(t, n);
            out.put(';');
            afterMarkup = false;
          }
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
