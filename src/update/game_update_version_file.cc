// The game's version file: an XML document fed to the online-service tokenizer in the pieces the
// server's answer arrives in. The callback walks a small state machine over the listed elements:
//
//   state  inside                  events taken
//   0      nothing                 start titlepatch (1)
//   1      titlepatch              start tag (2); end titlepatch (0, "titleid" required)
//   2      tag                     start package (3); end tag (1, "name" required)
//   3      package                 start hybrid_package (4), paramsfo (5), change_info (8),
//                                  the localized change_info (9); end package (2)
//   4      hybrid_package          end (3, its four attributes required)
//   5      paramsfo                start title (6), the localized title (7); end paramsfo (3)
//   6, 7   title, localized title  end with text (5)
//   8, 9   change_info, localized  end (3)
//
// Any other start or end is a structure error. Packages newer than the installed version and of
// this game's content id join the context's list in ascending version order.
#include <cstdio>
#include <cstring>

#include "qon/common/text_reader.h"
#include "update/game_update_internal.h"
#include "update/game_update_port.h"

namespace quv::Updater::GameUpdate {
namespace {

using quv::qon::text::EqualsIgnoringCase;
using quv::qon::text::EqualsIgnoringCaseN;

// The value parse->state holds between callback events; Start, End and TextEnd move it along the
// table above, and Attribute reads it to decide which element an attribute belongs to.
enum ReadState : int32_t {
  kOutside = 0,
  kInTitlePatch = 1,
  kInTag = 2,
  kInPackage = 3,
  kInHybrid = 4,
  kInParamSfo = 5,
  kInTitle = 6,
  kInLocalizedTitle = 7,
  kInChangeInfo = 8,
  kInLocalizedChangeInfo = 9,
};

// Levels and indexes of the table.
enum Level : uint32_t {
  // Each Level is the position of its element list in kLevels, so the level the tokenizer reports
  // picks the list an element was found in; kLevelPackageChild and kLevelTitle also index the
  // handle's own copies in GameUpdateVersionFileParseInit.
  kLevelTitlePatch = 0,
  kLevelTag = 1,
  kLevelPackage = 2,
  kLevelPackageChild = 3,
  kLevelTitle = 4,
};
// Positions within kLevel3, which must keep this order: hybrid_package, paramsfo, change_info,
// then the localized change_info.
enum ChildIndex : int32_t {
  kHybridIndex = 0,
  kParamSfoIndex = 1,
  kChangeInfoIndex = 2,
  kLocalizedChangeInfoIndex = 3,
};
// Positions within kLevel4; SetLanguage rewrites only the name at kLocalizedTitleIndex, never the
// entry's place.
enum TitleIndex : int32_t {
  kTitleIndex = 0,
  kLocalizedTitleIndex = 1,
};

// The language used when the system language cannot be read; kLanguageMax keeps the value to two
// decimal digits, the room SetLanguage has.
constexpr int32_t kDefaultLanguage = 1;
constexpr int32_t kLanguageMax = 99;
// A SHA-1 written in hex takes two characters per digest byte.
constexpr size_t kSha1HexSize = 2 * kQuvGameUpdateSha1Size;
constexpr size_t kLanguageDigits = 2;

// Each list ends with an entry of empty name, and the size checks below count that entry too.
constexpr XmlDefElm kLevel0[] = {{"titlepatch", 0}, {"", 0}};
constexpr XmlDefElm kLevel1[] = {{"tag", 0}, {"", 0}};
constexpr XmlDefElm kLevel2[] = {{"package", 0}, {"", 0}};
constexpr XmlDefElm kLevel3[] = {
    {"hybrid_package", 0}, {"paramsfo", 0}, {"change_info", 0}, {"change_info_01", 0}, {"", 0}};
constexpr XmlDefElm kLevel4[] = {{"title", 1}, {"title_01", 1}, {"", 0}};
// The order must follow the Level values, because a reported level indexes this array.
constexpr const XmlDefElm* kLevels[] = {kLevel0, kLevel1, kLevel2, kLevel3, kLevel4};
static_assert(sizeof kLevels / sizeof kLevels[0] == kVersionFileLevels);
// GameUpdateVersionFileParseInit memcpys these lists whole into the handle's table, so both must
// have exactly the table's sizes.
static_assert(sizeof kLevel3 == sizeof(GameUpdateXmlTable::level3));
static_assert(sizeof kLevel4 == sizeof(GameUpdateXmlTable::level4));

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number of digits only (no sign, no blank) that fits `max`.
bool ParseDecimal(const char* text, uint64_t max, uint64_t* out) {
  // An empty value is rejected rather than read as zero.
  if (text[0] == '\0') return false;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!IsDigit(*p)) return false;
    const uint64_t digit = uint64_t(*p - '0');
    // Since value * 10 + digit <= max exactly when value <= (max - digit) / 10, the check stops
    // before overflow; with max 4294967295 and value 429496729, digit 5 passes (4294967295) and
    // digit 6 fails.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

bool ParseSha1(const char* text, uint8_t* out) {
  // Only exactly forty characters pass, so a short, long or padded digest is an error.
  if (std::strlen(text) != kSha1HexSize) return false;
  uint8_t digest[kQuvGameUpdateSha1Size];
  for (size_t i = 0; i < kQuvGameUpdateSha1Size; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = uint8_t(high << 4 | low);
  }
  // The output is written only after every digit pair has been checked, so a failed parse leaves
  // the earlier digest in place.
  std::memcpy(out, digest, sizeof digest);
  return true;
}

// Copies at most size - 1 bytes and a terminator; a UTF-8 character cut at the end is left out.
void CopyText(char* out, size_t size, const char* text) {
  // Reads at most size - 1 bytes, so size must be at least 1; a nonzero byte at text[n] means the
  // text was cut.
  size_t n = strnlen(text, size - 1);
  if (text[n] != '\0') {
    size_t lead = n;
    while (lead > 0 && (uint8_t(text[lead]) & 0xC0) == 0x80) --lead;
    n = lead;
  }
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Compares major first, then minor, and is strictly greater, so an equal version is never newer.
bool Newer(uint16_t major, uint16_t minor, uint16_t thanMajor, uint16_t thanMinor) {
  return major > thanMajor || (major == thanMajor && minor > thanMinor);
}

bool SameContent(const char* a, const char* b) {
  // Letter case is ignored and no more than the content-id size is compared.
  return EqualsIgnoringCase(a, b, kQuvGameUpdateContentIdSize);
}

void ForgetPackage(GameUpdateParse* parse) {
  // Called when a package starts and when it ends, so neither fields nor seen-bits of one package
  // carry over into the next.
  std::memset(&parse->package, 0, sizeof parse->package);
  parse->seenPackage = 0;
}

// --- Attributes ------------------------------------------------------------------------------

int32_t PackageAttribute(GameUpdateParse* parse, const char* name, const char* value) {
  GameUpdatePackage& p = parse->package;
  uint64_t number = 0;
  if (EqualsIgnoringCase(name, "version", QUV_QON_XML_NAME_SIZE)) {
    // The version must be two digits, a point and two digits, "01.05" giving major 1 and minor 5.
    if (GameUpdateParseVersionStr(value, &p.major, &p.minor, kVersionFormTwoDigits) != 0) {
      return kQuvGameUpdateErrBadValue;
    }
    parse->seenPackage |= kSeenVersion;
  } else if (EqualsIgnoringCase(name, "size", QUV_QON_XML_NAME_SIZE)) {
    if (!ParseDecimal(value, UINT64_MAX, &p.size)) return kQuvGameUpdateErrBadValue;
    parse->seenPackage |= kSeenSize;
  } else if (EqualsIgnoringCase(name, "sha1sum", QUV_QON_XML_NAME_SIZE)) {
    if (!ParseSha1(value, p.sha1)) return kQuvGameUpdateErrBadValue;
    parse->seenPackage |= kSeenSha1;
  } else if (EqualsIgnoringCase(name, "manifest_url", QUV_QON_XML_NAME_SIZE)) {
    CopyText(p.manifestUrl, sizeof p.manifestUrl, value);
    parse->seenPackage |= kSeenManifestUrl;
  } else if (EqualsIgnoringCase(name, "system_ver", QUV_QON_XML_NAME_SIZE)) {
    // "system_ver" sets no seen-bit, so a package without it keeps the zero that ForgetPackage
    // left.
    if (!ParseDecimal(value, UINT32_MAX, &number)) return kQuvGameUpdateErrBadValue;
    p.requiredSystemVersion = uint32_t(number);
  } else if (EqualsIgnoringCase(name, "content_id", QUV_QON_XML_NAME_SIZE)) {
    CopyText(p.contentId, sizeof p.contentId, value);
    parse->seenPackage |= kSeenContentId;
  } else if (EqualsIgnoringCase(name, "type", QUV_QON_XML_NAME_SIZE)) {
    // The type is matched ignoring case; any word other than these two fails the whole reading.
    if (EqualsIgnoringCase(value, "cumulative", QUV_QON_XML_TEXT_SIZE)) {
      p.packageType = kQuvGameUpdatePkgCumulative;
    } else if (EqualsIgnoringCase(value, "incremental", QUV_QON_XML_TEXT_SIZE)) {
      p.packageType = kQuvGameUpdatePkgIncremental;
    } else {
      return kQuvGameUpdateErrBadValue;
    }
    parse->seenPackage |= kSeenType;
  }
  return 0;
}

// Attributes of a hybrid package are checked in any case and kept only for the newest package.
int32_t HybridAttribute(GameUpdateParse* parse, const char* name, const char* value) {
  GameUpdateHybrid& h = parse->hybrid;
  const bool store = parse->storeHybrid != 0;
  // Values are checked even when store is false, so a malformed hybrid element on an older package
  // still fails.
  if (EqualsIgnoringCase(name, "size", QUV_QON_XML_NAME_SIZE)) {
    uint64_t size = 0;
    if (!ParseDecimal(value, UINT64_MAX, &size)) return kQuvGameUpdateErrBadValue;
    if (store) h.size = size;
    parse->seenHybrid |= kSeenSize;
  } else if (EqualsIgnoringCase(name, "sha1sum", QUV_QON_XML_NAME_SIZE)) {
    uint8_t sha1[kQuvGameUpdateSha1Size];
    if (!ParseSha1(value, sha1)) return kQuvGameUpdateErrBadValue;
    if (store) std::memcpy(h.sha1, sha1, sizeof sha1);
    parse->seenHybrid |= kSeenSha1;
  } else if (EqualsIgnoringCase(name, "manifest_url", QUV_QON_XML_NAME_SIZE)) {
    if (store) CopyText(h.manifestUrl, sizeof h.manifestUrl, value);
    parse->seenHybrid |= kSeenManifestUrl;
  } else if (EqualsIgnoringCase(name, "content_id", QUV_QON_XML_NAME_SIZE)) {
    if (store) CopyText(h.contentId, sizeof h.contentId, value);
    parse->seenHybrid |= kSeenContentId;
  }
  return 0;
}

int32_t Attribute(GameUpdateContext* context, GameUpdateParse* parse, const char* name,
                  const char* value) {
  switch (parse->state) {
    // The attribute is matched against the state its element's start has just set; only the
    // presence of "titleid" counts, not its value.
    case kInTitlePatch:
      if (EqualsIgnoringCase(name, "titleid", QUV_QON_XML_NAME_SIZE)) parse->seenDocument = 1;
      return 0;
    case kInTag:
      if (EqualsIgnoringCase(name, "name", QUV_QON_XML_NAME_SIZE)) {
        // The tag name goes straight into the context, so a later tag overwrites it; the mandatory
        // flag, once set, stays set.
        CopyText(context->tagName, sizeof context->tagName, value);
        parse->seenTag = 1;
      } else if (EqualsIgnoringCase(name, "mandatory", QUV_QON_XML_NAME_SIZE) &&
                 EqualsIgnoringCase(value, "true", QUV_QON_XML_TEXT_SIZE)) {
        context->flags |= kQuvGameUpdateFlagMandatory;
      }
      return 0;
    case kInPackage:
      return PackageAttribute(parse, name, value);
    case kInHybrid:
      return HybridAttribute(parse, name, value);
    case kInChangeInfo:
    case kInLocalizedChangeInfo:
      if (EqualsIgnoringCase(name, "url", QUV_QON_XML_NAME_SIZE)) {
        const bool localized = parse->state == kInLocalizedChangeInfo;
        // The localized URL wins in either order: a plain URL is written only while no localized
        // one has been seen, and a localized one always overwrites.
        if (localized || !(parse->seenPackage & kSeenLocalizedUrl)) {
          CopyText(parse->package.changeInfoUrl, sizeof parse->package.changeInfoUrl, value);
        }
        if (localized) parse->seenPackage |= kSeenLocalizedUrl;
      }
      return 0;
    // These elements carry no attribute that is read, but their attributes are not errors.
    case kInParamSfo:
    case kInTitle:
    case kInLocalizedTitle:
      return 0;
    // kOutside and any unknown state take no attributes.
    default:
      return kQuvGameUpdateErrBadStructure;
  }
}

// --- Element starts and ends ------------------------------------------------------------------

void StartHybrid(GameUpdateParse* parse) {
  // The best hybrid is kept in parse->hybrid across packages; only a package newer than the one
  // stored replaces it and turns on storing, and its attributes then overwrite the zeroed record.
  parse->seenHybrid = 0;
  parse->storeHybrid = 0;
  const GameUpdatePackage& p = parse->package;
  if (Newer(p.major, p.minor, parse->hybrid.major, parse->hybrid.minor)) {
    std::memset(&parse->hybrid, 0, sizeof parse->hybrid);
    parse->hybrid.major = p.major;
    parse->hybrid.minor = p.minor;
    parse->hybrid.taken = 1;
    parse->storeHybrid = 1;
  }
}

int32_t Start(GameUpdateParse* parse, uint32_t level, int32_t index) {
  switch (parse->state) {
    case kOutside:
      // Each state accepts only the next deeper level; a break falls through to the structure
      // error at the end.
      if (level != kLevelTitlePatch) break;
      parse->seenDocument = 0;
      parse->state = kInTitlePatch;
      return 0;
    case kInTitlePatch:
      if (level != kLevelTag) break;
      parse->seenTag = 0;
      parse->state = kInTag;
      return 0;
    case kInTag:
      if (level != kLevelPackage) break;
      // Clears the previous package's fields before the new package's attributes arrive.
      ForgetPackage(parse);
      parse->state = kInPackage;
      return 0;
    case kInPackage:
      if (level != kLevelPackageChild) break;
      switch (index) {
        case kHybridIndex:
          StartHybrid(parse);
          parse->state = kInHybrid;
          return 0;
        case kParamSfoIndex:
          parse->state = kInParamSfo;
          return 0;
        case kChangeInfoIndex:
          parse->state = kInChangeInfo;
          return 0;
        case kLocalizedChangeInfoIndex:
          parse->state = kInLocalizedChangeInfo;
          return 0;
        default:
          break;
      }
      break;
    case kInParamSfo:
      if (level != kLevelTitle) break;
      if (index == kTitleIndex) {
        parse->state = kInTitle;
        return 0;
      }
      if (index == kLocalizedTitleIndex) {
        parse->state = kInLocalizedTitle;
        return 0;
      }
      break;
    default:
      break;
  }
  return kQuvGameUpdateErrBadStructure;
}

// Adds a copy of the accepted package to the list, which stays in ascending version order.
int32_t ListPackage(GameUpdateContext* context, const GameUpdatePackage& package) {
  // With no allocator the package is not listed, yet the call still succeeds; EndPackage has
  // already counted it and raised the latest version.
  if (context->allocate == nullptr || context->release == nullptr) return 0;
  auto* copy = static_cast<GameUpdatePackage*>(context->allocate(sizeof(GameUpdatePackage)));
  if (copy == nullptr) return kQuvGameUpdateErrNoMemory;
  *copy = package;
  GameUpdatePackage** at = &context->packages;
  // Passes every entry older than the package and stops at the first one that is equal or newer;
  // inserting 01.02 into 01.01, 01.03 stops at 01.03 and links in between.
  while (*at != nullptr && Newer(package.major, package.minor, (*at)->major, (*at)->minor)) {
    at = &(*at)->next;
  }
  // A second package with an already listed version is dropped and fails the reading.
  if (*at != nullptr && (*at)->major == package.major && (*at)->minor == package.minor) {
    context->release(copy);
    return kQuvGameUpdateErrBadValue;
  }
  copy->next = *at;
  *at = copy;
  return 0;
}

int32_t EndPackage(GameUpdateContext* context, GameUpdateParse* parse) {
  // A package that lacks any required attribute fails the reading when it ends.
  if ((parse->seenPackage & kSeenPackageRequired) != kSeenPackageRequired) {
    return kQuvGameUpdateErrBadValue;
  }
  const GameUpdatePackage& p = parse->package;
  int32_t rc = 0;
  // Only packages newer than the installed version and of this game's content id raise the latest
  // version and the required system version and are listed.
  if (Newer(p.major, p.minor, context->appMajor, context->appMinor) &&
      SameContent(p.contentId, context->contentId)) {
    if (Newer(p.major, p.minor, context->latestMajor, context->latestMinor)) {
      context->latestMajor = p.major;
      context->latestMinor = p.minor;
    }
    if (p.requiredSystemVersion > context->requiredSystemVersion) {
      context->requiredSystemVersion = p.requiredSystemVersion;
    }
    rc = ListPackage(context, p);
  }
  // Every complete package is counted, including ones not listed and ones whose listing just
  // failed.
  context->packageCount += 1;
  ForgetPackage(parse);
  return rc;
}

int32_t End(GameUpdateContext* context, GameUpdateParse* parse, uint32_t level, int32_t index) {
  switch (parse->state) {
    case kInTitlePatch:
      if (level != kLevelTitlePatch) break;
      if (!parse->seenDocument) return kQuvGameUpdateErrBadValue;
      parse->state = kOutside;
      return 0;
    case kInTag:
      if (level != kLevelTag) break;
      if (!parse->seenTag) return kQuvGameUpdateErrBadValue;
      parse->state = kInTitlePatch;
      return 0;
    case kInPackage:
      if (level != kLevelPackage) break;
      // The state goes back to kInTag before EndPackage runs, so a failing package still leaves
      // the machine at tag level.
      parse->state = kInTag;
      return EndPackage(context, parse);
    case kInHybrid:
      if (level != kLevelPackageChild || index != kHybridIndex) break;
      // A hybrid element must carry its required attributes whether or not they were stored.
      if ((parse->seenHybrid & kSeenHybridRequired) != kSeenHybridRequired) {
        return kQuvGameUpdateErrBadValue;
      }
      parse->state = kInPackage;
      return 0;
    case kInParamSfo:
      if (level != kLevelPackageChild || index != kParamSfoIndex) break;
      parse->state = kInPackage;
      return 0;
    case kInChangeInfo:
      if (level != kLevelPackageChild || index != kChangeInfoIndex) break;
      parse->state = kInPackage;
      return 0;
    case kInLocalizedChangeInfo:
      if (level != kLevelPackageChild || index != kLocalizedChangeInfoIndex) break;
      parse->state = kInPackage;
      return 0;
    // Titles end through TextEnd, so an end event while in a title, or outside the document, is a
    // structure error.
    default:
      break;
  }
  return kQuvGameUpdateErrBadStructure;
}

int32_t TextEnd(GameUpdateParse* parse, uint32_t level, int32_t index, const char* text) {
  GameUpdatePackage& p = parse->package;
  if (level != kLevelTitle) return kQuvGameUpdateErrBadStructure;
  if (parse->state == kInTitle && index == kTitleIndex) {
    // Same rule as the change-information URL: the localized title wins in either order.
    if (!(parse->seenPackage & kSeenLocalizedTitle)) CopyText(p.title, sizeof p.title, text);
  } else if (parse->state == kInLocalizedTitle && index == kLocalizedTitleIndex) {
    CopyText(p.title, sizeof p.title, text);
    parse->seenPackage |= kSeenLocalizedTitle;
  } else {
    return kQuvGameUpdateErrBadStructure;
  }
  // After a title's text the machine is back inside paramsfo, ready for another title or for
  // paramsfo's end.
  parse->state = kInParamSfo;
  return 0;
}

// Writes the language's two digits over the "NN" that ends a localized name.
void SetLanguage(char* name, size_t size, int32_t language) {
  // The name's size includes its terminator, so the two digits go just before it; language 5 turns
  // "title_01" into "title_05"; the caller keeps language within 0 to 99 so %02d writes exactly
  // two digits.
  char digits[kLanguageDigits + 1];
  std::snprintf(digits, sizeof digits, "%02d", int(language));
  std::memcpy(name + size - 1 - kLanguageDigits, digits, kLanguageDigits);
}

}  // namespace

// Built from the static lists, so its localized entries keep the "_01" names.
extern const XmlDef _versionFileXmlDef = {kLevels, kVersionFileLevels};

int32_t GameUpdateParseVersionStr(const char* text, uint16_t* major, uint16_t* minor,
                                  uint32_t forms) {
  if (text == nullptr || major == nullptr || minor == nullptr) return kQuvGameUpdateErrInvalidArg;
  // Where the point stands and how many digits follow it, by length.
  const size_t length = strnlen(text, sizeof "00.0000");
  size_t point = 0;
  uint32_t scale = 1;
  // Two-digit form takes "NN.NN" as is; when only the four-digit form is allowed, "NN.NN" is
  // scaled, so "01.05" gives minor 500, the same as "01.0500"; the one-digit form is "N.NN".
  if (length == 5 && (forms & kVersionFormTwoDigits)) {
    point = 2;
  } else if (length == 5 && (forms & kVersionFormFourDigits)) {
    point = 2;
    scale = 100;
  } else if (length == 7 && (forms & kVersionFormFourDigits)) {
    point = 2;
  } else if (length == 4 && (forms & kVersionFormOneDigit)) {
    point = 1;
  } else {
    return kQuvGameUpdateErrInvalidArg;
  }
  uint32_t high = 0, low = 0;
  for (size_t i = 0; i < length; ++i) {
    if (i == point) {
      if (text[i] != '.') return kQuvGameUpdateErrInvalidArg;
      continue;
    }
    if (!IsDigit(text[i])) return kQuvGameUpdateErrInvalidArg;
    // Digits before the point build major and digits after it build minor.
    uint32_t& part = i < point ? high : low;
    part = part * 10 + uint32_t(text[i] - '0');
  }
  *major = uint16_t(high);
  *minor = uint16_t(low * scale);
  return 0;
}

int32_t GameUpdateVersionFileParseInit(QuvGameUpdateHandleInternal* handle) {
  GameUpdateParse* parse = ParseOf(handle);
  GameUpdateXmlTable& t = parse->table;
  // The handle gets its own copies of levels 3 and 4 so their localized entries can point at names
  // holding this system's language digits.
  std::memcpy(t.level3, kLevel3, sizeof t.level3);
  std::memcpy(t.level4, kLevel4, sizeof t.level4);
  std::memcpy(t.localizedTitle, "title_01", sizeof t.localizedTitle);
  std::memcpy(t.localizedChangeInfo, "change_info_01", sizeof t.localizedChangeInfo);
  int32_t language = kDefaultLanguage;
  // A failed read leaves the default; a value outside 0 to 99 leaves both names ending in "_01".
  if (quvNetRegMgrGetSystemLanguage(&language) != 0) language = kDefaultLanguage;
  if (language >= 0 && language <= kLanguageMax) {
    SetLanguage(t.localizedTitle, sizeof t.localizedTitle, language);
    SetLanguage(t.localizedChangeInfo, sizeof t.localizedChangeInfo, language);
  }
  t.level3[kLocalizedChangeInfoIndex].name = t.localizedChangeInfo;
  t.level4[kLocalizedTitleIndex].name = t.localizedTitle;
  // Levels 0 to 2 stay the shared static lists, while the two deeper levels point into this
  // handle's table, so the table must stay in place while the tokenizer runs.
  for (uint32_t i = 0; i < kVersionFileLevels; ++i) t.levels[i] = kLevels[i];
  t.levels[kLevelPackageChild] = t.level3;
  t.levels[kLevelTitle] = t.level4;
  t.def = {t.levels, kVersionFileLevels};
  // The handle is passed as user data, and the callback gets the context and parse blocks back
  // from it.
  return quvQonXmlParseInit(&parse->tokenizer, &t.def, QuvGameUpdateVersionFileCallback, handle);
}

int32_t GameUpdateVersionFileParse(QuvGameUpdateHandleInternal* handle, const void* data,
                                   uint32_t length) {
  // A piece may end anywhere in the document.
  return quvQonXmlParse(&ParseOf(handle)->tokenizer, static_cast<const char*>(data), length);
}

int32_t QuvGameUpdateVersionFileCallback(XmlParseInfo* /*info*/, int32_t event, uint32_t level,
                                         int32_t index, const char* text, const char* value,
                                         void* user) {
  auto* handle = static_cast<QuvGameUpdateHandleInternal*>(user);
  GameUpdateContext* context = ContextOf(handle);
  GameUpdateParse* parse = ParseOf(handle);
  switch (event) {
    case QUV_QON_XML_EVENT_START:
      return Start(parse, level, index);
    case QUV_QON_XML_EVENT_END:
      return End(context, parse, level, index);
    case QUV_QON_XML_EVENT_TEXT_END:
      return TextEnd(parse, level, index, text);
    case QUV_QON_XML_EVENT_ATTRIBUTE:
      // For an attribute event, text carries the attribute's name.
      return Attribute(context, parse, text, value);
    // Other events are ignored.
    default:
      return 0;
  }
}

int32_t GameUpdateVersionFileParseTerm(QuvGameUpdateHandleInternal* handle) {
  GameUpdateContext* context = ContextOf(handle);
  const GameUpdateHybrid& h = ParseOf(handle)->hybrid;
  // A hybrid replaces the list only when one was recorded, belongs to this game's content id, has
  // exactly the latest listed version, and the listed sizes add up to at least its size.
  if (h.major == 0 && h.minor == 0) return 0;
  if (!SameContent(h.contentId, context->contentId)) return 0;
  if (h.major != context->latestMajor || h.minor != context->latestMinor) return 0;
  uint64_t sum = 0;
  const GameUpdatePackage* latest = nullptr;
  for (const GameUpdatePackage* p = context->packages; p != nullptr; p = p->next) {
    // The sum saturates at UINT64_MAX instead of wrapping, so an overflow still counts as large
    // enough.
    if (__builtin_add_overflow(sum, p->size, &sum)) sum = UINT64_MAX;
    if (p->major == h.major && p->minor == h.minor) latest = p;
  }
  // With 01.01 of size 600 and 01.02 of size 500 listed, a 01.02 hybrid of size 900 replaces the
  // list (1100 >= 900); one of size 1200 leaves it as it is.
  if (sum < h.size || latest == nullptr) return 0;
  auto* hybrid = static_cast<GameUpdatePackage*>(context->allocate(sizeof(GameUpdatePackage)));
  if (hybrid == nullptr) return kQuvGameUpdateErrNoMemory;
  *hybrid = *latest;
  hybrid->next = nullptr;
  hybrid->size = h.size;
  std::memcpy(hybrid->sha1, h.sha1, sizeof hybrid->sha1);
  std::memcpy(hybrid->manifestUrl, h.manifestUrl, sizeof hybrid->manifestUrl);
  std::memcpy(hybrid->contentId, h.contentId, sizeof hybrid->contentId);
  hybrid->packageType = kQuvGameUpdatePkgCumulative;
  // The old list is released only after latest has been copied, because latest points into it.
  GameUpdateFreePackages(context);
  context->packages = hybrid;
  context->packageCount = 1;
  return 0;
}

void GameUpdateFreePackages(GameUpdateContext* context) {
  GameUpdatePackage* p = context->packages;
  // The list is detached before it is released, so the context never points at freed entries;
  // packageCount is left unchanged.
  context->packages = nullptr;
  while (p != nullptr) {
    GameUpdatePackage* next = p->next;
    context->release(p);
    p = next;
  }
}

}  // namespace quv::Updater::GameUpdate
