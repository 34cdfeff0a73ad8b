#include <cstring>

#include "net/libnet/quv_net.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_ticket_parser.h"

namespace {

constexpr uint32_t kTicketHeaderSize = 4;

// Tags.
constexpr uint16_t kTagNone = 0x0000;
constexpr uint16_t kTagU32 = 0x0001;
constexpr uint16_t kTagU64 = 0x0002;
constexpr uint16_t kTagText = 0x0004;
constexpr uint16_t kTagTime = 0x0007;
constexpr uint16_t kTagBytes = 0x0008;
constexpr uint16_t kTagLastAtom = 0x0FFF;
constexpr uint16_t kTagBody = 0x3000;
constexpr uint16_t kTagEntitlement = 0x3001;
constexpr uint16_t kTagCompactList = 0x3010;
constexpr uint16_t kTagSplit = 0x3011;
constexpr uint16_t kTagMiniTicket = 0x3012;
// (tag & kClassMask) == kTagCompactList: a special element, whose body is no element sequence;
// == kTagBody: a container that is no atom.
constexpr uint16_t kClassMask = 0xF010;

constexpr uint32_t kParamTextMax = sizeof(QuvQonTicketParam) - 1;
constexpr size_t kEntitlementIdSize = sizeof(QuvQonEntitlementId);
// Compact records: the flag bits.
constexpr uint8_t kFlagIdLength = 0x1F;
constexpr uint8_t kFlagTime2 = 0x20;
constexpr int kFlagKindShift = 6;
constexpr uint32_t kKindWithValues = 1;
// Ids up to this length stand for "<parameter 8>-<id>".
constexpr uint32_t kShortIdMax = 8;

// The reader state of one call.
struct tkHandle {
  const uint8_t* ticket;
  uint32_t major;
  uint32_t length;
  uint32_t pos;
  bool v40;  // version 4.0 header sizes
};

// An element header as read.
struct tlPair32 {
  uint16_t tag;
  uint32_t length;
};

uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return quvNetNtohs(v);
}
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return quvNetNtohl(v);
}
uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return quvNetNtohll(v);
}

bool IsAtom(uint16_t tag) {
  return tag != kTagNone && tag <= kTagLastAtom;
}
bool IsSpecial(uint16_t tag) {
  return (tag & kClassMask) == kTagCompactList;
}
// len32Tags: the tags whose length is 32 bits in version 4.0.
bool HasWideLength(uint16_t tag) {
  return tag == kTagNone || tag == kTagBody || tag == kTagCompactList;
}

// Reads the header at `pos`: false when it does not lie within the ticket.
bool ReadHeader(const tkHandle& h, uint32_t pos, tlPair32* pair, uint32_t* header_size) {
  if (h.length - pos < sizeof(uint16_t)) return false;
  const uint8_t* p = h.ticket + pos;
  uint16_t tag = Read16(p);
  bool wide = h.v40 && HasWideLength(tag);
  uint32_t size = wide ? 6 : 4;
  if (h.length - pos < size) return false;
  *pair = {tag, wide ? Read32(p + 2) : Read16(p + 2)};
  *header_size = size;
  return true;
}

// Where a seek stops on the sought element: at its header (version 4.0 mode 0), after its header
// (versions 2.1 and 3.0), or after the element has been entered or skipped (version 4.0 mode 1).
enum class SeekMode { kAtHeader, kAfterHeader, kAfterElement };

// Walks from the current position in document order: atoms and special elements are skipped
// whole, containers and tag 0 entered. False when a header or a skipped body reaches past the
// end before the sought tag turns up.
bool Seek(tkHandle* h, uint16_t sought, SeekMode mode, tlPair32* found = nullptr) {
  for (;;) {
    tlPair32 e;
    uint32_t header_size;
    if (!ReadHeader(*h, h->pos, &e, &header_size)) return false;
    const bool hit = e.tag == sought;
    if (hit && found != nullptr) *found = e;
    if (hit && mode == SeekMode::kAtHeader) return true;
    uint32_t next = h->pos + header_size;
    if (hit && mode == SeekMode::kAfterHeader) {
      h->pos = next;
      return true;
    }
    if (IsAtom(e.tag) || IsSpecial(e.tag)) {
      if (e.length > h->length - next) return false;
      next += e.length;
    }
    h->pos = next;
    if (hit) return true;
  }
}

// The size a value of this tag needs in its body (0: any).
uint32_t ValueSize(uint16_t tag) {
  switch (tag) {
    case kTagU32:
    case kTagSplit:
      return sizeof(uint32_t);
    case kTagU64:
    case kTagTime:
      return sizeof(uint64_t);
    default:
      return 0;
  }
}

void Deliver(uint16_t tag, const uint8_t* body, uint32_t length, QuvQonTicketParam* param) {
  std::memset(param, 0, sizeof *param);
  switch (tag) {
    case kTagU32:
      param->u32 = Read32(body);
      break;
    case kTagU64:
    case kTagTime:
      param->u64 = Read64(body);
      break;
    case kTagText:
    case kTagBytes:
      std::memcpy(param->bin, body, length < kParamTextMax ? length : kParamTextMax);
      break;
    case kTagSplit: {
      uint32_t n = Read32(body);
      param->split = {uint16_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
      break;
    }
    default:
      break;
  }
}

// Reads the atom at the current position into `param` (when given) and moves past it. In version
// 4.0 a mini ticket's body goes to `mini` and its length to `mini_length` (each when given).
int32_t tkReadAtom(tkHandle* h, QuvQonTicketParam* param, uint16_t* tag, uint8_t* mini = nullptr,
                   uint32_t* mini_length = nullptr) {
  tlPair32 e;
  uint32_t header_size;
  if (!ReadHeader(*h, h->pos, &e, &header_size)) return kQuvQonUtilErrorCorruptTicket;
  uint32_t start = h->pos + header_size;
  if (e.length > h->length - start) return kQuvQonUtilErrorCorruptTicket;
  if (e.tag == kTagNone || (e.tag & kClassMask) == kTagBody) return kQuvQonUtilErrorCorruptTicket;
  if (e.length < ValueSize(e.tag)) return kQuvQonUtilErrorCorruptTicket;
  const uint8_t* body = h->ticket + start;
  if (param != nullptr) Deliver(e.tag, body, e.length, param);
  if (h->v40 && e.tag == kTagMiniTicket) {
    if (mini != nullptr) std::memcpy(mini, body, e.length);
    if (mini_length != nullptr) *mini_length = e.length;
  }
  h->pos = start + e.length;
  *tag = e.tag;
  return 0;
}

// The fixed parameters by body position.
struct ParamSlot {
  int32_t id;
  uint16_t tag;
};
constexpr ParamSlot tlTicketV21[] = {
    {0, kTagBytes}, {1, kTagU32},  {2, kTagTime},  {3, kTagTime}, {4, kTagU64},   {5, kTagText},
    {6, kTagBytes}, {7, kTagText}, {8, kTagBytes}, {9, kTagU32},  {10, kTagTime},
};
constexpr ParamSlot itlTicketV30[] = {
    {0, kTagBytes}, {1, kTagU32},  {2, kTagTime},  {3, kTagTime},   {4, kTagU64}, {5, kTagText},
    {6, kTagBytes}, {7, kTagText}, {8, kTagBytes}, {11, kTagSplit}, {9, kTagU32}, {10, kTagTime},
};
constexpr ParamSlot itlTicketV40[] = {{13, kTagBytes}, {14, kTagBytes}};

// Reads one slot's atom; the value goes to `param` when it is the wanted one. `tag` receives the
// atom's tag whatever it is.
int32_t ReadSlot(tkHandle* h, const ParamSlot& slot, int32_t wanted, QuvQonTicketParam* param,
                 uint16_t* tag) {
  int32_t rc = tkReadAtom(h, slot.id == wanted ? param : nullptr, tag);
  if (rc == 0 && *tag != slot.tag && slot.id == wanted) std::memset(param, 0, sizeof *param);
  return rc;
}

// Reads the table's atoms in order up to the wanted one, each of its slot's tag: 0 once read;
// kNotInTable when the table ended first or, with `list_ends`, the compact list came first (it is
// passed over).
constexpr int32_t kNotInTable = 1;
template <size_t N>
int32_t ReadSlots(tkHandle* h, const ParamSlot (&table)[N], int32_t id, QuvQonTicketParam* param,
                  bool list_ends) {
  for (const ParamSlot& slot : table) {
    uint16_t tag;
    int32_t rc = ReadSlot(h, slot, id, param, &tag);
    if (rc != 0) return rc;
    if (list_ends && tag == kTagCompactList) return kNotInTable;
    if (tag != slot.tag) return kQuvQonUtilErrorCorruptTicket;
    if (slot.id == id) return 0;
  }
  return kNotInTable;
}

int32_t NotInTableIsParamId(int32_t rc) {
  return rc == kNotInTable ? kQuvQonTicketErrorParamId : rc;
}

// Versions 2.1 and 3.0: the body's atoms from its start.
template <size_t N>
int32_t ReadBody(tkHandle* h, const ParamSlot (&table)[N], int32_t id, QuvQonTicketParam* param) {
  if (!Seek(h, kTagBody, SeekMode::kAfterHeader)) return kQuvQonUtilErrorCorruptTicket;
  return NotInTableIsParamId(ReadSlots(h, table, id, param, false));
}

int32_t getTicketParamV21(tkHandle* h, int32_t id, QuvQonTicketParam* param) {
  if (id == kQuvQonTicketParamSplit) return kQuvQonTicketErrorParamId;
  return ReadBody(h, tlTicketV21, id, param);
}

int32_t getTicketParamV30(tkHandle* h, int32_t id, QuvQonTicketParam* param) {
  return ReadBody(h, itlTicketV30, id, param);
}

// The body as in version 3.0, where the compact list may end it early; then the two parameters
// after the body.
int32_t getTicketParamV40(tkHandle* h, int32_t id, QuvQonTicketParam* param) {
  if (!Seek(h, kTagBody, SeekMode::kAfterElement)) return kQuvQonUtilErrorCorruptTicket;
  int32_t rc = ReadSlots(h, itlTicketV30, id, param, true);
  if (rc != kNotInTable) return rc;
  if (!Seek(h, kTagBytes, SeekMode::kAtHeader)) return kQuvQonUtilErrorCorruptTicket;
  return NotInTableIsParamId(ReadSlots(h, itlTicketV40, id, param, false));
}

// One compact entitlement record.
struct CompactRecord {
  uint8_t flags;
  const uint8_t* id;
  uint32_t id_length;
  uint64_t time1;
  uint64_t time2;
  uint32_t kind;
  uint32_t value1;
  uint32_t value2;
};

// Reads the record at `*at`: false when it reaches past `end`.
bool NextRecord(const uint8_t** at, const uint8_t* end, CompactRecord* r) {
  const uint8_t* p = *at;
  size_t remaining = size_t(end - p);
  if (remaining < 1) return false;
  *r = {};
  r->flags = p[0];
  r->id_length = r->flags & kFlagIdLength;
  if (r->id_length == 0) r->id_length = kEntitlementIdSize;
  r->kind = r->flags >> kFlagKindShift;
  const bool has_time2 = (r->flags & kFlagTime2) != 0;
  const bool has_values = r->kind == kKindWithValues;
  size_t size = 1 + r->id_length + sizeof(uint64_t) + (has_time2 ? sizeof(uint64_t) : 0) +
                (has_values ? 2 * sizeof(uint32_t) : 0);
  if (size > remaining) return false;
  r->id = p + 1;
  p += 1 + r->id_length;
  r->time1 = Read64(p);
  p += sizeof(uint64_t);
  if (has_time2) {
    r->time2 = Read64(p);
    p += sizeof(uint64_t);
  }
  if (has_values) {
    r->value1 = Read32(p);
    r->value2 = Read32(p + sizeof(uint32_t));
  }
  *at += size;
  return true;
}

// The record's full id, zero-filled: "<prefix>-<id>" for a short id (false when that does not
// fit with its terminator), else the id itself.
bool ExpandId(const CompactRecord& r, const char* prefix, size_t prefix_length,
              char out[kEntitlementIdSize]) {
  std::memset(out, 0, kEntitlementIdSize);
  if (r.id_length > kShortIdMax) {
    std::memcpy(out, r.id, r.id_length);
    return true;
  }
  if (prefix_length + 1 + r.id_length + 1 > kEntitlementIdSize) return false;
  std::memcpy(out, prefix, prefix_length);
  out[prefix_length] = '-';
  std::memcpy(out + prefix_length + 1, r.id, r.id_length);
  return true;
}

// The compact list of a 3.0 or 4.0 ticket and the prefix of its short ids.
struct CompactList {
  const uint8_t* begin;
  const uint8_t* end;
  QuvQonTicketParam prefix;
  size_t prefix_length;
};

int32_t LocateList(const tkHandle& start, CompactList* list) {
  tkHandle h = start;
  int32_t rc = h.v40 ? getTicketParamV40(&h, kQuvQonTicketParamServiceId, &list->prefix)
                     : getTicketParamV30(&h, kQuvQonTicketParamServiceId, &list->prefix);
  if (rc != 0) return rc;
  list->prefix_length = strnlen(list->prefix.str, kParamTextMax);
  h = start;
  tlPair32 e;
  if (!h.v40) {
    if (!Seek(&h, kTagCompactList, SeekMode::kAfterHeader, &e))
      return kQuvQonUtilErrorCorruptTicket;
  } else {
    uint32_t header_size;
    if (!Seek(&h, kTagCompactList, SeekMode::kAtHeader) || !ReadHeader(h, h.pos, &e, &header_size))
      return kQuvQonUtilErrorCorruptTicket;
    h.pos += header_size;
  }
  if (e.length > h.length - h.pos) return kQuvQonUtilErrorCorruptTicket;
  list->begin = h.ticket + h.pos;
  list->end = list->begin + e.length;
  return 0;
}

int32_t getEntitlementIdListV21(tkHandle* h, QuvQonEntitlementId* ids, uint32_t count) {
  int32_t n = 0;
  while (Seek(h, kTagEntitlement, SeekMode::kAfterHeader)) {
    QuvQonTicketParam value;
    uint16_t tag;
    int32_t rc = tkReadAtom(h, &value, &tag);
    if (rc != 0) return rc;
    if (tag != kTagBytes) return kQuvQonUtilErrorCorruptTicket;
    if (ids != nullptr && uint32_t(n) < count)
      std::memcpy(ids[n].data, value.bin, kEntitlementIdSize);
    ++n;
  }
  return n;
}

int32_t CompactIdList(tkHandle* h, QuvQonEntitlementId* ids, uint32_t count) {
  CompactList list;
  int32_t rc = LocateList(*h, &list);
  if (rc != 0) return rc;
  int32_t n = 0;
  for (const uint8_t* at = list.begin; at != list.end; ++n) {
    CompactRecord r;
    char id[kEntitlementIdSize];
    if (!NextRecord(&at, list.end, &r) || !ExpandId(r, list.prefix.str, list.prefix_length, id))
      return kQuvQonUtilErrorCorruptTicket;
    if (ids != nullptr && uint32_t(n) < count) std::memcpy(ids[n].data, id, kEntitlementIdSize);
  }
  return n;
}

int32_t getEntitlementIdListV30(tkHandle* h, QuvQonEntitlementId* ids, uint32_t count) {
  return CompactIdList(h, ids, count);
}

int32_t getEntitlementIdListV40(tkHandle* h, QuvQonEntitlementId* ids, uint32_t count) {
  return CompactIdList(h, ids, count);
}

// Reads the next atom of a matched 2.1 entitlement, which must carry `tag`.
int32_t ReadField(tkHandle* h, uint16_t expected, QuvQonTicketParam* value) {
  uint16_t tag;
  int32_t rc = tkReadAtom(h, value, &tag);
  if (rc != 0) return rc;
  return tag == expected ? 0 : kQuvQonUtilErrorCorruptTicket;
}

// Whether the requested text (over `compared` bytes) matches an id atom's value. Nothing past the
// value is read: beyond it only an exact lookup's terminator may stand, so a value matches
// exactly when the text is the whole value.
bool IdMatches(const char* id, size_t compared, const uint8_t* value, uint32_t length) {
  if (compared <= length) return std::memcmp(id, value, compared) == 0;
  return compared == size_t(length) + 1 && id[length] == '\0' &&
         std::memcmp(id, value, length) == 0;
}

int32_t getEntitlementByIdV21(tkHandle* h, const char* id, size_t compared,
                              QuvQonEntitlement* out) {
  while (Seek(h, kTagEntitlement, SeekMode::kAfterHeader)) {
    const uint32_t at = h->pos;
    QuvQonTicketParam value;
    int32_t rc = ReadField(h, kTagBytes, &value);
    if (rc != 0) return rc;
    // The atom was read whole, so its header reads again.
    tlPair32 e = {};
    uint32_t header_size = 0;
    if (!ReadHeader(*h, at, &e, &header_size)) return kQuvQonUtilErrorCorruptTicket;
    if (!IdMatches(id, compared, h->ticket + at + header_size, e.length)) continue;
    std::memcpy(out->id.data, value.bin, kEntitlementIdSize);
    if ((rc = ReadField(h, kTagTime, &value)) != 0) return rc;
    out->time1 = value.u64;
    if ((rc = ReadField(h, kTagTime, &value)) != 0) return rc;
    out->time2 = value.u64;
    if ((rc = ReadField(h, kTagU32, &value)) != 0) return rc;
    out->kind = value.u32;
    if (out->kind == kKindWithValues) {
      if ((rc = ReadField(h, kTagU32, &value)) != 0) return rc;
      out->value1 = value.u32;
      if ((rc = ReadField(h, kTagU32, &value)) != 0) return rc;
      out->value2 = value.u32;
    }
    return 0;
  }
  return kQuvQonTicketErrorNoEntitlement;
}

int32_t CompactLookup(tkHandle* h, const char* id, size_t compared, QuvQonEntitlement* out) {
  if (compared > kEntitlementIdSize) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  CompactList list;
  int32_t rc = LocateList(*h, &list);
  if (rc != 0) return rc;
  for (const uint8_t* at = list.begin; at != list.end;) {
    CompactRecord r;
    char expanded[kEntitlementIdSize];
    if (!NextRecord(&at, list.end, &r) ||
        !ExpandId(r, list.prefix.str, list.prefix_length, expanded))
      return kQuvQonUtilErrorCorruptTicket;
    if (std::memcmp(id, expanded, compared) != 0) continue;
    out->kind = r.kind;
    out->time1 = r.time1;
    out->time2 = r.time2;
    out->value1 = r.value1;
    out->value2 = r.value2;
    std::memcpy(out->id.data, id, compared);
    return 0;
  }
  return kQuvQonTicketErrorNoEntitlement;
}

int32_t getEntitlementByIdV30(tkHandle* h, const char* id, size_t compared,
                              QuvQonEntitlement* out) {
  return CompactLookup(h, id, compared, out);
}

int32_t getEntitlementByIdV40(tkHandle* h, const char* id, size_t compared,
                              QuvQonEntitlement* out) {
  return CompactLookup(h, id, compared, out);
}

// The readers of each operation by version.
struct Readers {
  uint8_t major;
  uint8_t minor;
  int32_t (*getParam)(tkHandle*, int32_t, QuvQonTicketParam*);
  int32_t (*getIdList)(tkHandle*, QuvQonEntitlementId*, uint32_t);
  int32_t (*getById)(tkHandle*, const char*, size_t, QuvQonEntitlement*);
};
constexpr Readers supported_versions[] = {
    {2, 1, getTicketParamV21, getEntitlementIdListV21, getEntitlementByIdV21},
    {3, 0, getTicketParamV30, getEntitlementIdListV30, getEntitlementByIdV30},
    {4, 0, getTicketParamV40, getEntitlementIdListV40, getEntitlementByIdV40},
};
constexpr uint8_t kMajorV40 = 4;

uint8_t Major(const uint8_t* ticket) {
  return ticket[0] >> 4;
}

// Sets up the handle at the first element; null for a version no reader reads.
const Readers* Begin(const uint8_t* ticket, uint32_t length, tkHandle* h) {
  uint8_t major = Major(ticket);
  *h = {ticket, uint32_t(major), length, kTicketHeaderSize, major == kMajorV40};
  for (const Readers& r : supported_versions) {
    if (r.major == major && r.minor == ticket[1]) return &r;
  }
  return nullptr;
}

bool IsValidParamId(uint8_t major, int32_t id) {
  if (id >= 0 && id <= kQuvQonTicketParamSplit) return true;
  return major == kMajorV40 && (id == itlTicketV40[0].id || id == itlTicketV40[1].id);
}

int32_t GetTime(const uint8_t* ticket, uint32_t length, int32_t id, QuvRtcTick* tick) {
  if (tick == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonTicketParam param;
  int32_t rc = quvQonTicketParserImplGetParam(ticket, length, id, &param);
  if (rc != 0) return rc;
  quvQonTicketParserQonTime2QuvRtcTick(tick, param.u64);
  return 0;
}

}  // namespace

int32_t quvQonTicketParserImplGetParam(const uint8_t* ticket, uint32_t length, int32_t paramId,
                                       QuvQonTicketParam* param) {
  if (ticket == nullptr || param == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  std::memset(param, 0, sizeof *param);
  if (length < kTicketHeaderSize) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  tkHandle h;
  const Readers* readers = Begin(ticket, length, &h);
  if (readers == nullptr) return kQuvQonTicketErrorVersion;
  if (!IsValidParamId(readers->major, paramId)) return kQuvQonTicketErrorParamId;
  return readers->getParam(&h, paramId, param);
}

int32_t quvQonTicketParserImplGetEntitlementIdList(const uint8_t* ticket, uint32_t length,
                                                   QuvQonEntitlementId* ids, uint32_t count) {
  if (ticket == nullptr || length < kTicketHeaderSize)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  tkHandle h;
  const Readers* readers = Begin(ticket, length, &h);
  if (readers == nullptr) return kQuvQonTicketErrorVersion;
  return readers->getIdList(&h, ids, count);
}

int32_t quvQonTicketParserImplGetEntitlementById(const uint8_t* ticket, uint32_t length,
                                                 const char* id, QuvQonEntitlement* entitlement,
                                                 bool exact) {
  if (ticket == nullptr || id == nullptr || length < kTicketHeaderSize)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  tkHandle h;
  const Readers* readers = Begin(ticket, length, &h);
  if (readers == nullptr) return kQuvQonTicketErrorVersion;
  // An exact lookup compares the terminator too.
  size_t compared = std::strlen(id) + (exact ? 1 : 0);
  QuvQonEntitlement found = {};
  int32_t rc = readers->getById(&h, id, compared, &found);
  if (entitlement != nullptr) *entitlement = found;
  return rc;
}

int32_t quvQonTicketParserImplGetMiniTicket(const uint8_t* ticket, uint32_t length, uint8_t* out,
                                            uint32_t* outLength) {
  if (ticket == nullptr || length < kTicketHeaderSize)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (Major(ticket) < kMajorV40) return kQuvQonTicketErrorVersion;
  // Any later version is read with the 4.0 header sizes.
  tkHandle h = {ticket, Major(ticket), length, kTicketHeaderSize, true};
  if (!Seek(&h, kTagMiniTicket, SeekMode::kAtHeader)) return kQuvQonUtilErrorCorruptTicket;
  uint16_t tag;
  return tkReadAtom(&h, nullptr, &tag, out, outLength);
}

int32_t quvQonTicketParserGetParam(const uint8_t* ticket, uint32_t length, int32_t paramId,
                                   QuvQonTicketParam* param) {
  return quvQonTicketParserImplGetParam(ticket, length, paramId, param);
}

int32_t quvQonTicketParserGetIssuedTime(const uint8_t* ticket, uint32_t length, QuvRtcTick* tick) {
  return GetTime(ticket, length, kQuvQonTicketParamIssuedTime, tick);
}

int32_t quvQonTicketParserGetExpireTime(const uint8_t* ticket, uint32_t length, QuvRtcTick* tick) {
  return GetTime(ticket, length, kQuvQonTicketParamExpireTime, tick);
}

int32_t quvQonTicketParserGetOnlineId(const uint8_t* ticket, uint32_t length,
                                      QuvQonOnlineId* onlineId) {
  if (onlineId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonTicketParam param;
  int32_t rc = quvQonTicketParserImplGetParam(ticket, length, kQuvQonTicketParamOnlineId, &param);
  if (rc != 0) return rc;
  std::memcpy(onlineId->data, param.str, sizeof onlineId->data);
  onlineId->term = '\0';
  return 0;
}

QuvRtcTick* quvQonTicketParserQonTime2QuvRtcTick(QuvRtcTick* tick, uint64_t time) {
  if (tick != nullptr) *tick = time * 1000 + QUV_RTC_TICK_1970;
  return tick;
}

int32_t quvQonTicketParserGetEntitlementIdList(const uint8_t* ticket, uint32_t length,
                                               QuvQonEntitlementId* ids, uint32_t count) {
  return quvQonTicketParserImplGetEntitlementIdList(ticket, length, ids, count);
}

int32_t quvQonTicketParserGetEntitlementById(const uint8_t* ticket, uint32_t length, const char* id,
                                             QuvQonEntitlement* entitlement) {
  return quvQonTicketParserImplGetEntitlementById(ticket, length, id, entitlement, true);
}

int32_t quvQonTicketParserGetEntitlementByIdPrefix(const uint8_t* ticket, uint32_t length,
                                                   const char* prefix,
                                                   QuvQonEntitlement* entitlement) {
  return quvQonTicketParserImplGetEntitlementById(ticket, length, prefix, entitlement, false);
}

int32_t quvQonTicketParserGetMiniTicket(const uint8_t* ticket, uint32_t length, uint8_t* out,
                                        uint32_t* outLength) {
  return quvQonTicketParserImplGetMiniTicket(ticket, length, out, outLength);
}
