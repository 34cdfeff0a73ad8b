/*
 * Turns the first bytes of a package into an ObrPkgInformation record. getPkgInfo checks the
 * header's magic and three header words, then copies the content id, sizes, offsets and digest. It
 * derives the package kind from the content type and flags, and for applications and patches it
 * finds the Tesvin entries through quvQonDrmContentGetEntryInfo. GetPkgInfo reads up to
 * getPkgHeaderSize bytes through an ObrReader and passes them to getPkgInfo. getNewEntitlementMeta
 * copies three fields of an entitlement fetched through ObrQonUtil.
 */
#include "pyrk/base/obr_qon_resolver.h"

#include <cstdint>
#include <cstring>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_pkg_header.h"
#include "pyrk/base/obr_qon_util.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// Content types and flags of the header.
constexpr uint32_t kTypeGame = 26;
constexpr uint32_t kTypeAdditional = 27;
constexpr uint32_t kTypeAdditionalData = 28;
constexpr uint32_t kFlagPatch = 0x40000000u;             // with type 26
constexpr uint32_t kFlagSizeFromHeader = 0x02000000u;    // package size from 0x430
constexpr uint32_t kWord070Value = 15;
constexpr uint32_t kEntryTesvinFirst = 0x1001;
constexpr uint32_t kEntryTesvinPatch = 0x1008;

// Maps the content type to a kind. Type 26 splits on the patch flag: flags 0x40000000 give a
// patch, and flags 0 give an application. Any other type gives 0, which getPkgInfo refuses as not
// supported.
uint32_t KindOf(uint32_t type, uint32_t flags) {
  switch (type) {
    case kTypeGame:
      return (flags & kFlagPatch) ? ObrPkgInformation::kKindPatch
                                  : ObrPkgInformation::kKindApplication;
    case kTypeAdditional:
      return ObrPkgInformation::kKindAdditionalContent;
    case kTypeAdditionalData:
      return ObrPkgInformation::kKindAdditionalContentData;
    default:
      return 0;
  }
}

// The entry's data range, or the lookup's failure.
int Lookup(uint32_t id, const unsigned char* header, unsigned long long length,
           ObrPkgTesvinInformation& out) {
  // The lookup takes a 32-bit length; fewer bytes than given keep it inside them.
  unsigned n = length > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(length);
  QuvQonDrmContentEntryInfo e;
  int rc = quvQonDrmContentGetEntryInfo(&e, id, header, n);
  // On failure out is not touched, so its m_present keeps whatever the caller left in it.
  if (rc < 0) return rc;
  out.m_present = true;
  out.m_offset = e.m_offset;
  out.m_size = e.m_size;
  return 0;
}

}  // namespace

int ObrQonResolver::getPkgInfo(const unsigned char* header, unsigned long long length,
                               ObrPkgInformation& info) {
  if (!header) return kQuvQonDrmErrNull;
  ObrPkgHeader h(header, length);
  if (!h.longEnough()) return kQuvQonDrmErrShort;
  if (h.u32(ObrPkgHeader::kMagic) != ObrPkgHeader::kMagicValue) return kQuvQonDrmErrBadMagic;
  if (h.u32(ObrPkgHeader::kWord070) != kWord070Value) return kObrErrNotSupported;
  const uint32_t type = h.u32(ObrPkgHeader::kContentType);
  const uint32_t flags = h.u32(ObrPkgHeader::kContentFlags);
  const uint32_t w400 = h.u32(ObrPkgHeader::kWord400);
  const uint32_t w404 = h.u32(ObrPkgHeader::kWord404);
  // Additional-content data skips both word checks. For every other type the rules give w404 ≤ 1
  // and 1 ≤ w400 ≤ w404, so only w400 = w404 = 1 passes.
  if (type != kTypeAdditionalData) {
    if (w404 > 1) return kObrErrNotSupported;
    if (w400 == 0 || w400 > w404) return kObrErrNoAct;
  }
  // The id is copied out of the header into a local 48-byte array before Assign. A negative result
  // ends the parse with info partly filled.
  unsigned char id[48];
  std::memcpy(id, h.at(ObrPkgHeader::kContentId), sizeof id);
  int rc = info.m_contentId.Assign(id);
  if (rc < 0) return rc;

  // The declared size is used when the size flag is set, for types 26 and 27, and for type 28 with
  // a nonzero size. Type 28 with a declared size of 0 and no flag takes the body's end. Unknown
  // types also take the body's end, but KindOf refuses them below.
  const uint64_t declared = h.u64(ObrPkgHeader::kPackageSize);
  if ((flags & kFlagSizeFromHeader) || type == kTypeGame || type == kTypeAdditional ||
      (type == kTypeAdditionalData && declared != 0)) {
    info.m_packageSize = declared;
  } else {
    // The body's end, which a header whose offset and size wrap does not have.
    const uint64_t bodyOffset = h.u64(ObrPkgHeader::kBodyOffset);
    const uint64_t bodySize = h.u64(ObrPkgHeader::kBodySize);
    if (bodySize > UINT64_MAX - bodyOffset) return kQuvQonDrmErrShort;
    // For example, a body offset of 0x1000 and a size of 0x2000 give a package size of 0x3000.
    info.m_packageSize = bodyOffset + bodySize;
  }
  info.m_prepromoteSize = h.u32(ObrPkgHeader::kPrepromoteSize);
  info.m_headerWord400 = w400;
  info.m_headerWord404 = w404;
  info.m_outerOffset = h.u64(ObrPkgHeader::kOuterOffset);
  info.m_outerSize = h.u64(ObrPkgHeader::kOuterSize);
  info.m_innerOffset = h.u64(ObrPkgHeader::kInnerOffset);
  info.m_innerSize = h.u64(ObrPkgHeader::kInnerSize);
  std::memcpy(info.m_packageDigest, h.at(ObrPkgHeader::kDigest), sizeof info.m_packageDigest);

  // The kind is checked only after every field has been copied, so an unknown type still leaves
  // info filled. The body check runs after the kind check.
  info.m_kind = KindOf(type, flags);
  if (info.m_kind == 0) return kObrErrNotSupported;
  if (!h.bodyInside()) return kQuvQonDrmErrShort;

  switch (info.m_kind) {
    case ObrPkgInformation::kKindPatch:
      // A patch records entry 0x1008 as its first record and 0x1001 as its second. The second
      // lookup runs only when the first one succeeded.
      rc = Lookup(kEntryTesvinPatch, header, length, info.m_tesvinFirst);
      if (rc == 0) rc = Lookup(kEntryTesvinFirst, header, length, info.m_tesvinSecond);
      return rc;
    case ObrPkgInformation::kKindApplication:
      rc = Lookup(kEntryTesvinFirst, header, length, info.m_tesvinFirst);
      // The second record of an application is reset to its default only after a successful first
      // lookup.
      if (rc == 0) info.m_tesvinSecond = ObrPkgTesvinInformation();
      return rc;
    default:
      // Additional content has no chunk tables to find; the Tesvin records stay as they were.
      return 0;
  }
}

int ObrQonResolver::GetPkgInfo(ObrReader& reader, ObrPkgInformation& info) {
  ObrBuffer header;
  // Each call allocates its own 65536-byte buffer.
  if (header.resize(getPkgHeaderSize()) != 0) return kObrErrNoMemory;
  uint64_t count = 0;
  int rc = reader.readOffset(header, 0, &count);
  if (rc < 0) return rc;
  // Capping count at the buffer's size keeps getPkgInfo inside the buffer even if the reader
  // reports more bytes than it could hold.
  if (count > header.size()) count = header.size();
  return getPkgInfo(header.begin(), count, info);
}

int ObrQonResolver::getNewEntitlementMeta(int userId, const char* entitlementId,
                                          ObrNewEntitlementMeta& meta) {
  if (!entitlementId) return kObrErrInvalidArgument;
  ObrQonEntitlement entitlement;
  // entitlementId becomes a temporary obrstring, and the fetch is made with no cancel object.
  int rc = ObrQonUtil::getEntitlement(userId, entitlementId, entitlement, nullptr);
  if (rc != 0) return rc;
  meta.m_packageUrl = entitlement.m_referencePackageUrl;
  meta.m_name = entitlement.m_name;
  meta.m_iconUrl = entitlement.m_iconUrl;
  return 0;
}

}  // namespace obr
