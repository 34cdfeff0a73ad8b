/*
 * Parses XML handed over in chunks of any size, keeping all progress in XmlParseInfo so that a
 * tag, attribute, text or multibyte character may be split across calls. quvQonXmlParseInit fills
 * the context once; each quvQonXmlParse call then drives a state machine over the bytes. An
 * element whose name is listed in the definition table at the current depth gets start, attribute
 * and end (or text-end) callbacks. Every other element, with its whole subtree, and every comment,
 * CDATA section, processing instruction or declaration is passed over by SkipBytes, which counts
 * its own nesting in skip_depth. A negative callback result stops the call and is returned.
 */
#include <cstring>

#include "qon/common/quv_qon_xml_parse.h"
#include "qon/common/text_reader.h"

namespace {

enum State : int32_t {
  kOutside = 0,
  kTagName = 1,
  kInTag = 2,  // inside a start tag, between attributes
  kText = 3,
  kEndTagName = 4,
  kAttrName = 5,
  kAttrValue = 6,
  kSkip = 7,  // an element's subtree, or a comment, CDATA section, instruction or declaration
};

constexpr uint32_t kAttrComplete = 1;  // the name is complete, or the value has started
// Set while inside a quoted value; the closing quote is the byte kept in info->quote.
constexpr uint32_t kAttrQuoted = 2;

// Where a skip stands.
enum SkipState : uint8_t {
  kSkStartTag = 0,  // inside a start tag (quotes in info->quote)
  kSkEndTag,
  kSkContent,
  kSkOpen,     // after "<"
  kSkBang,     // after "<!": a comment, a CDATA section or a declaration
  kSkComment,  // up to "-->"
  kSkCdata,    // up to "]]>"
  kSkPi,       // up to "?>"
  kSkDecl,     // up to ">" (quotes in info->quote)
};
// Matched byte by byte after "<!", with the count of matched bytes in the low byte of skip_match.
constexpr char kCdataOpen[] = "[CDATA[";
constexpr uint32_t kCdataOpenLength = sizeof kCdataOpen - 1;
constexpr uint32_t kBangComment = 0x100;  // skip_match while "<!-" may start a comment
constexpr uint32_t kBangCdata = 0x200;    // skip_match while "<![" may start a CDATA section
constexpr uint32_t kBangCountMask = 0xFF;

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool EndsName(uint8_t c) {
  return IsSpace(c) || c == '/' || c == '<' || c == '>';
}

// A byte that may start an element name: a "<" before anything else is not a tag.
bool StartsName(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

// A missing callback counts as success, so parsing goes on without events.
int32_t Call(XmlParseInfo* info, int32_t event, uint32_t depth, int32_t index, const char* text1,
             const char* text2) {
  if (info->callback == nullptr) return 0;
  return info->callback(info, event, depth, index, text1, text2, info->user);
}

// With no definition every element counts as unlisted and is skipped.
uint32_t Levels(const XmlParseInfo* info) {
  return info->def == nullptr ? 0 : info->def->num;
}

// No bounds check: callers pass a depth below Levels and the index StartTag stored for that depth.
const XmlDefElm* Entry(const XmlParseInfo* info, uint32_t depth, int32_t index) {
  return &info->def->list[depth][index];
}

void ClearTag(XmlParseInfo* info) {
  info->empty = 0;
  info->attr_flags = 0;
  info->token_length = 0;
  info->name[0] = '\0';
  info->text[0] = '\0';
}

// Depth 0 is for markup at the top, which ends the skip at its closing '>'; depth 1 is for an
// unlisted element whose start tag is being read, so the skip ends when its matching end tag, or
// its own "/>", brings the count back to 0.
int32_t StartSkip(XmlParseInfo* info, uint32_t depth, uint8_t where) {
  info->skip_depth = depth;
  info->skip_state = where;
  info->skip_match = 0;
  info->quote = 0;
  return kSkip;
}

// The name of a start tag is complete: the next state, or a negative callback result.
int32_t StartTag(XmlParseInfo* info) {
  const uint32_t depth = info->depth;
  // Names match case-insensitively over at most QUV_QON_XML_NAME_SIZE bytes; a level's list ends
  // at a null or empty name. The matched index is kept per depth for the attribute and end events.
  if (info->token_length > 0 && depth < Levels(info) && info->def->list[depth] != nullptr) {
    const XmlDefElm* level = info->def->list[depth];
    for (int32_t k = 0; level[k].name != nullptr && level[k].name[0] != '\0'; ++k) {
      if (quv::qon::text::EqualsIgnoringCase(level[k].name, info->name, QUV_QON_XML_NAME_SIZE)) {
        info->element_index[depth] = k;
        const int32_t r = Call(info, QUV_QON_XML_EVENT_START, depth, k, info->name, nullptr);
        return r < 0 ? r : kInTag;
      }
    }
  }
  // No name, or a first byte that cannot start one (as in "< " or "<3"), means the '<' was not a
  // tag. Otherwise the element is skipped; the byte that ended its name is read again in
  // kSkStartTag, so "<br/>" ends the skip at once.
  if (info->token_length == 0 || !StartsName(uint8_t(info->name[0]))) return kOutside;
  return StartSkip(info, 1, kSkStartTag);
}

// The name of an end tag is complete (or an empty element closes): reports the end of the open
// listed element when the name closes it.
int32_t EndTag(XmlParseInfo* info) {
  const uint32_t depth = info->depth;
  // End tags outside any listed element, or deeper than the table, are ignored without an event.
  if (depth == 0 || depth > Levels(info)) return kOutside;
  const int32_t index = info->element_index[depth - 1];
  const XmlDefElm* entry = Entry(info, depth - 1, index);
  // An empty element closes without comparing names; a mismatching end tag is ignored and the
  // listed element stays open.
  if (!info->empty &&
      !quv::qon::text::EqualsIgnoringCase(entry->name, info->name, QUV_QON_XML_NAME_SIZE)) {
    return kOutside;
  }
  // Elements marked for text get their collected text in both text arguments, others a plain end;
  // depth drops only after the callback succeeds.
  const int32_t r =
      entry->text == 1
          ? Call(info, QUV_QON_XML_EVENT_TEXT_END, depth - 1, index, info->text, info->text)
          : Call(info, QUV_QON_XML_EVENT_END, depth - 1, index, nullptr, nullptr);
  if (r < 0) return r;
  info->depth = depth - 1;
  return kOutside;
}

// Reports an attribute of the element whose start tag is open (depth is not raised yet), with the
// value in info->text, which may be empty.
int32_t Attribute(XmlParseInfo* info) {
  info->text[info->token_length] = '\0';
  const int32_t r = Call(info, QUV_QON_XML_EVENT_ATTRIBUTE, info->depth,
                         info->element_index[info->depth], info->name, info->text);
  return r < 0 ? r : kInTag;
}

// Appends a name byte (the caller checked the room).
void AppendName(XmlParseInfo* info, uint8_t c) {
  info->name[info->token_length++] = char(c);
}

void TerminateName(XmlParseInfo* info) {
  info->name[info->token_length] = '\0';
}

// Reads element text from data[*at, n). True once the "<" that ends it is consumed.
bool ReadText(XmlParseInfo* info, const char* data, size_t* at, size_t n) {
  size_t i = *at;
  while (i < n) {
    // After an overflow the rest of the text up to the next '<' is passed over without copying.
    if (info->text_full) {
      const void* lt = std::memchr(data + i, '<', n - i);
      if (lt == nullptr) {
        i = n;
        break;
      }
      i = size_t(static_cast<const char*>(lt) - data);
    }
    const auto c = uint8_t(data[i]);
    if (info->carry_count == 0) {
      if (c == '<') {
        info->text[info->token_length] = '\0';
        *at = i + 1;
        return true;
      }
      // ASCII runs are copied in bulk up to the room left: a run of 5 bytes with room for 2 takes
      // 2 and sets text_full, which drops the other 3.
      if (c < 0x80) {
        size_t j = i + 1;
        while (j < n && uint8_t(data[j]) < 0x80 && data[j] != '<') ++j;
        const size_t room = QUV_QON_XML_TOKEN_MAX - info->token_length;
        const size_t take = j - i < room ? j - i : room;
        std::memcpy(info->text + info->token_length, data + i, take);
        info->token_length += uint32_t(take);
        i += take;
        if (i < j) info->text_full = 1;
        continue;
      }
    }
    char ch[quv::qon::text::kMaxCharLength];
    size_t length = 0;
    // ReadChar keeps an unfinished multibyte sequence in info->carry so that the next chunk can
    // complete it.
    i += quv::qon::text::ReadChar({info->carry, &info->carry_count, &info->carry_need}, data + i,
                                  n - i, ch, &length);
    // The bytes were taken but no whole character is ready yet.
    if (length == 0) continue;
    // A character that does not fit is not split: the text stops before it and the partial carry
    // is dropped.
    if (info->token_length + length > QUV_QON_XML_TOKEN_MAX) {
      info->text_full = 1;
      info->carry_count = 0;
      info->carry_need = 0;
      continue;
    }
    std::memcpy(info->text + info->token_length, ch, length);
    info->token_length += uint32_t(length);
  }
  *at = i;
  return false;
}

// Skips bytes from data[*at, n). True once the skipped element (or markup) has ended.
bool SkipBytes(XmlParseInfo* info, const char* data, size_t* at, size_t n) {
  size_t i = *at;
  bool done = false;
  // With skip_depth 0 the skipped markup or element has closed and the skip ends; otherwise
  // reading goes on in the skipped element's content.
  auto end_markup = [&] {
    if (info->skip_depth == 0) {
      done = true;
    } else {
      info->skip_state = kSkContent;
    }
  };
  while (i < n && !done) {
    const auto c = uint8_t(data[i]);
    switch (info->skip_state) {
      case kSkStartTag:
      case kSkDecl:
        // Inside a quoted value a '>' does not end the tag; reading jumps past the closing quote,
        // which may lie in a later chunk.
        if (info->quote != 0) {
          const void* q = std::memchr(data + i, info->quote, n - i);
          if (q == nullptr) {
            i = n;
            break;
          }
          i = size_t(static_cast<const char*>(q) - data) + 1;
          info->quote = 0;
          break;
        }
        if (c == '"' || c == '\'') {
          info->quote = c;
        } else if (c == '>') {
          if (info->skip_state == kSkDecl) {
            end_markup();
          } else {
            // At the start of a chunk the byte before '>' comes from last_byte of the previous
            // call.
            const uint8_t prev = i > 0 ? uint8_t(data[i - 1]) : info->last_byte;
            if (prev == '/') --info->skip_depth;  // an empty element
            end_markup();
          }
        }
        ++i;
        break;
      case kSkEndTag:
        if (c == '>') {
          --info->skip_depth;
          end_markup();
        }
        ++i;
        break;
      case kSkContent: {
        const void* lt = std::memchr(data + i, '<', n - i);
        if (lt == nullptr) {
          i = n;
          break;
        }
        i = size_t(static_cast<const char*>(lt) - data) + 1;
        info->skip_state = kSkOpen;
        break;
      }
      case kSkOpen:
        info->skip_match = 0;
        if (c == '/') {
          info->skip_state = kSkEndTag;
        } else if (c == '?') {
          info->skip_state = kSkPi;
        } else if (c == '!') {
          info->skip_state = kSkBang;
        } else if (StartsName(c)) {
          // A nested start tag raises the count; its end tag lowers it in kSkEndTag.
          ++info->skip_depth;
          info->quote = 0;
          info->skip_state = kSkStartTag;
        } else {
          info->skip_state = kSkContent;  // not a tag; the byte is read again
          break;
        }
        ++i;
        break;
      // For "<!--" the first '-' sets kBangComment with count 1 and the second enters kSkComment;
      // for "<![CDATA[" each of the 7 bytes of kCdataOpen raises the count until it reaches
      // kCdataOpenLength; "<!DOCTYPE" fits neither and goes to kSkDecl.
      case kSkBang: {
        const uint32_t count = info->skip_match & kBangCountMask;
        if (info->skip_match == 0 && c == '-') {
          info->skip_match = kBangComment | 1;
        } else if (info->skip_match == 0 && c == uint8_t(kCdataOpen[0])) {
          info->skip_match = kBangCdata | 1;
        } else if ((info->skip_match & kBangComment) && c == '-') {
          info->skip_match = 0;
          info->skip_state = kSkComment;
        } else if ((info->skip_match & kBangCdata) && c == uint8_t(kCdataOpen[count])) {
          info->skip_match = kBangCdata | (count + 1);
          if (count + 1 == kCdataOpenLength) {
            info->skip_match = 0;
            info->skip_state = kSkCdata;
          }
        } else {
          info->skip_match = 0;
          info->quote = 0;
          info->skip_state = kSkDecl;  // the byte is read again
          break;
        }
        ++i;
        break;
      }
      case kSkComment:
      case kSkCdata: {
        // skip_match counts closing marks, capped at 2, so "-->" and "--->" both end a comment and
        // "]]>" a CDATA section; any other byte resets it.
        const uint8_t mark = info->skip_state == kSkComment ? '-' : ']';
        if (c == mark) {
          info->skip_match = info->skip_match < 2 ? info->skip_match + 1 : 2;
        } else if (c == '>' && info->skip_match == 2) {
          end_markup();
        } else {
          info->skip_match = 0;
        }
        ++i;
        break;
      }
      case kSkPi:
        // skip_match is 1 only right after '?', so just "?>" ends the instruction.
        if (c == '>' && info->skip_match == 1) {
          end_markup();
        } else {
          info->skip_match = c == '?' ? 1 : 0;
        }
        ++i;
        break;
      default:
        info->skip_state = kSkContent;
        break;
    }
  }
  *at = i;
  return done;
}

}  // namespace

// Zeroing leaves the context in kOutside at depth 0. def may be null; one with more levels than
// QUV_QON_XML_LEVELS_MAX is refused.
extern "C" int32_t quvQonXmlParseInit(XmlParseInfo* info, const XmlDef* def,
                                      XmlParseCallback callback, void* user) {
  if (info == nullptr || (def != nullptr && def->num > QUV_QON_XML_LEVELS_MAX)) {
    return kQuvQonUtilErrorInvalidArgument;
  }
  std::memset(info, 0, sizeof *info);
  info->def = def;
  info->callback = callback;
  info->user = user;
  return 0;
}

extern "C" int32_t quvQonXmlParse(XmlParseInfo* info, const char* data, int64_t length) {
  // An empty chunk returns before the arguments are checked.
  if (length <= 0) return 0;
  if (info == nullptr || data == nullptr) return kQuvQonUtilErrorInvalidArgument;
  const size_t n = size_t(length);
  size_t i = 0;
  // The state lives in a local and is written back at the end, together with the chunk's last
  // byte.
  int32_t state = info->state;
  int32_t r = 0;
  while (i < n) {
    const auto c = uint8_t(data[i]);
    switch (state) {
      case kOutside: {
        const void* lt = std::memchr(data + i, '<', n - i);
        if (lt == nullptr) {
          i = n;
          break;
        }
        i = size_t(static_cast<const char*>(lt) - data) + 1;
        ClearTag(info);
        state = kTagName;
        break;
      }
      case kTagName:
      case kEndTagName:
        // The first byte after '<' sets the kind: '/' an end tag; '?' or '!' markup skipped from
        // kSkOpen at depth 0, which reads that byte again.
        if (state == kTagName && info->token_length == 0) {
          if (c == '/') {
            state = kEndTagName;
            ++i;
            break;
          }
          if (c == '?' || c == '!') {
            state = StartSkip(info, 0, kSkOpen);
            break;
          }
        }
        // Name bytes beyond QUV_QON_XML_TOKEN_MAX end the name as a delimiter would.
        if (!EndsName(c) && info->token_length < QUV_QON_XML_TOKEN_MAX) {
          AppendName(info, c);
          ++i;
          break;
        }
        TerminateName(info);
        if (c == '/') info->empty = 1;
        // A start tag leaves the ending byte for the next state, so kInTag reads the '/' or '>';
        // an end tag consumes it.
        if (state == kTagName) {
          r = StartTag(info);  // the byte is read again
        } else {
          r = EndTag(info);
          ++i;
        }
        if (r < 0) goto out;
        state = r;
        break;
      case kInTag:
        if (c == '>') {
          const uint8_t prev = i > 0 ? uint8_t(data[i - 1]) : info->last_byte;
          // depth is raised first so that an empty element closes through EndTag at its own level.
          ++info->depth;
          // The '>' is not consumed here: kEndTagName reads it, closes the element with an empty
          // text and consumes it.
          if (prev == '/' || info->empty) {
            // An empty element ends at once, with an empty text.
            info->empty = 1;
            info->attr_flags = 0;
            info->text[0] = '\0';
            state = kEndTagName;  // the ">" ends it there
            break;
          }
          ++i;
          const uint32_t open = info->depth - 1;
          // Only elements marked for text collect it; their buffer and multibyte carry start
          // empty.
          if (Entry(info, open, info->element_index[open])->text == 1) {
            info->token_length = 0;
            info->carry_count = 0;
            info->carry_need = 0;
            info->text_full = 0;
            info->text[0] = '\0';
            state = kText;
          } else {
            state = kOutside;
          }
        } else if (IsSpace(c) || c == '/') {
          ++i;
        } else {
          // Any other byte starts an attribute name and is read again in kAttrName.
          info->name[0] = '\0';
          info->text[0] = '\0';
          info->attr_flags = 0;
          info->token_length = 0;
          state = kAttrName;
        }
        break;
      case kText:
        if (ReadText(info, data, &i, n)) {
          info->token_length = 0;
          info->name[0] = '\0';
          info->empty = 0;
          info->attr_flags = 0;
          state = kTagName;
        }
        break;
      case kAttrName:
        if (!(info->attr_flags & kAttrComplete)) {
          // The name ends on a space, '/', '=' or '>', which is read again once the name is
          // complete.
          if (IsSpace(c) || c == '/' || c == '=' || c == '>') {
            TerminateName(info);
            info->attr_flags |= kAttrComplete;
          } else if (info->token_length < QUV_QON_XML_TOKEN_MAX) {
            AppendName(info, c);
            ++i;
          } else {
            // An overlong name is reported with an empty value; the remaining name bytes are read
            // again in kInTag as a further attribute.
            TerminateName(info);
            info->token_length = 0;
            r = Attribute(info);  // the name is full: an attribute without a value
            if (r < 0) goto out;
            state = r;
          }
        } else if (IsSpace(c)) {
          ++i;
        } else if (c == '/') {
          info->empty = 1;
          ++i;
        } else if (c == '=') {
          // attr_flags restarts at 0 so that spaces before the value are skipped.
          info->attr_flags = 0;
          info->token_length = 0;
          info->text[0] = '\0';
          state = kAttrValue;
          ++i;
        } else {
          // Any other byte means the attribute had no value: it is reported empty and the byte is
          // read again in kInTag.
          info->token_length = 0;
          r = Attribute(info);
          if (r < 0) goto out;
          state = r;
        }
        break;
      case kAttrValue:
        if (info->attr_flags & kAttrQuoted) {
          // A quoted value ends only at its own quote; beyond 255 bytes it is dropped.
          const void* q = std::memchr(data + i, info->quote, n - i);
          const size_t end = q == nullptr ? n : size_t(static_cast<const char*>(q) - data);
          const size_t room = QUV_QON_XML_TOKEN_MAX - info->token_length;
          const size_t take = end - i < room ? end - i : room;
          std::memcpy(info->text + info->token_length, data + i, take);
          info->token_length += uint32_t(take);
          i = end;
          if (q != nullptr) {
            info->attr_flags &= ~kAttrQuoted;
            ++i;
          }
        } else if (c == '"' || c == '\'') {
          info->attr_flags |= kAttrComplete | kAttrQuoted;
          info->quote = c;
          ++i;
        } else if (IsSpace(c) && !(info->attr_flags & kAttrComplete)) {
          ++i;
        } else if (IsSpace(c) || c == '>' || c == '/' ||
                   info->token_length >= QUV_QON_XML_TOKEN_MAX) {
          // A '/' ends an unquoted value and marks the element empty, so in a=b/> the value is b.
          if (c == '/') info->empty = 1;
          r = Attribute(info);  // the byte is read again
          if (r < 0) goto out;
          state = r;
        } else {
          info->text[info->token_length++] = char(c);
          info->attr_flags |= kAttrComplete;
          ++i;
        }
        break;
      case kSkip:
        if (SkipBytes(info, data, &i, n)) state = kOutside;
        break;
      default:  // a context that was never initialised, or overwritten
        state = kOutside;
        break;
    }
  }
  r = 0;
// A negative callback result keeps the state the failing byte was in and is returned.
out:
  info->state = state;
  // Kept for the '/' before '>' check when a '>' opens the next chunk.
  info->last_byte = uint8_t(data[n - 1]);
  return r;
}
