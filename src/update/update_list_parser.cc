/*
 * Reads the update list into the four records as a SAX handler. UpdateListParser owns a low-level
 * SAX parser and an UpdateListProcessor, makes the processor the parser's handler, and passes each
 * arriving piece to Parse. The processor moves a state number through the document: startElement
 * applies the rule for the current state and stores attributes through the records' setters,
 * characters collects image URL text into one of three buffers, and endElement hands a finished
 * image to its record and moves the state back out. A handler call that returns 1 through setError
 * stops the parse and leaves its code for GetResult. Initialize must come before Parser, and
 * Finalize deletes the parser before the processor.
 */
#include "update/update_list_parser.h"

#include <new>
#include <string_view>

#include "core/quv_regmgr.h"
#include "update/checker_util.h"
#include "update/update_list_records.h"
#include "update/update_result.h"

namespace quv::Updater::Checker {
namespace {

using quv::zQle::AttributeList;

// The region id used when the registry read fails or the code has no listed id; Initialize logs
// either case.
constexpr const char* kFallbackRegion = "jp";
// Trim removes only these bytes, so a vertical tab or form feed at either end stays in a URL,
// unlike what IsSpace accepts.
constexpr std::string_view kTrimmed = " \t\r\n";

// What the SAX parser may keep of the list's markup: the names and values of one start tag, one
// reference's name, the names of the open elements (zQleParser::SetMarkupLimit). The records
// keep at most kTextMax bytes of a value and the fullest tag the reader uses carries three, so
// this holds any list the records take whole, with room to spare. The XML core takes its memory
// from whatever allocator the process installed last (the transfer service's heap while that
// service runs), and the list comes over plain HTTP: a longer token ends the parse with the size
// limit rather than take it.
constexpr unsigned kMarkupLimit = 8 * kTextMax;

// Positions of the reader in the document.
enum State : int32_t {
  kOutside = 0,
  kInList = 1,
  kInRegion = 2,
  kInForceUpdate = 3,
  kInForceSystem = 4,
  // In system_dak before its update_data, where a child of another name sets m_hasForeignElement.
  kInSystemDak = 5,
  kInSystemExDak = 6,
  kInRecoveryDak = 7,
  kInSystemUpdateData = 8,
  kInSystemExUpdateData = 9,
  // The three image states last from an image start tag until the end tag of the enclosing dak,
  // not just the image's own end tag.
  kSystemImageRead = 10,
  kSystemExImageRead = 11,
  kRecoveryImageRead = 12,
};

// Looks up an attribute by its exact bytes and views the value without copying it.
bool Read(AttributeList& attrs, std::string_view name, std::string_view* value) {
  const quv::zQle::Attr* a =
      attrs.GetAttribute(reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
  if (a == nullptr) return false;
  *value = std::string_view(a->GetValue(), size_t(a->GetValueLength()));
  return true;
}

// Stores the attribute through the record's setter; false when it is missing.
template <typename Record>
bool Take(AttributeList& attrs, std::string_view name, Record* record,
          void (Record::*set)(std::string_view)) {
  std::string_view value;
  if (!Read(attrs, name, &value)) return false;
  (record->*set)(value);
  return true;
}

// The same six bytes as C's isspace in the default locale; only the leading white space of a size
// uses them.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A size as a 32-bit C library reads an unsigned decimal number: leading white space and a sign,
// digits up to the first other character, 0 without digits, 4,294,967,295 beyond 32 bits, and a
// minus sign negating modulo 2^32.
uint64_t ParseSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + uint64_t(text[i] - '0');
    // Clamping inside the loop keeps value from wrapping on a long run of digits, and the clamp
    // wins over a minus sign: "-4294967296" gives 4,294,967,295.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
  }
  if (overflow) return UINT32_MAX;
  // A minus sign wraps modulo 2^32: "-1" gives 4,294,967,295, "-7" gives 4,294,967,289, and "-0"
  // stays 0.
  return negative ? uint64_t(uint32_t(0u - uint32_t(value))) : value;
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  // For "  ab\n", first is 2 and the last kept byte is 3, so substr(2, 2) gives "ab".
  return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

// The end of an image element: a URL still being collected goes to its record, trimmed, and the
// pending size and text are cleared.
template <typename Add>
void EndImage(bool* collecting, std::string* url, uint64_t* size, Add add) {
  // Only the first end tag after a start stores a URL; a later one finds collecting false and
  // changes nothing.
  if (*collecting) {
    // The trimmed view points into url, which is cleared right after this call.
    add(*size, Trim(*url));
    *size = 0;
    url->clear();
  }
  *collecting = false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UpdateListProcessor

int UpdateListProcessor::Initialize(SystemDak* systemDak, SystemExDak* systemExDak,
                                    RecoveryDak* recoveryDak, ForceUpdate* forceUpdate) {
  // The records are borrowed: the processor writes into them through their setters but never
  // deletes them.
  m_systemDak = systemDak;
  m_systemExDak = systemExDak;
  m_recoveryDak = recoveryDak;
  m_forceUpdate = forceUpdate;
  int32_t code = 0;
  // The registry's region code picks the id that each region's id attribute is compared against.
  // Every failure falls back to kFallbackRegion instead of failing set-up, so Initialize returns 0
  // on every path.
  if (int rc = quvRegMgrGetInt(kRegKeyRegionCode, &code); rc != 0) {
    LogError("quvRegMgrGetInt() : %x\n", unsigned(rc));
    m_region = kFallbackRegion;
  } else if (const char* id = ListRegionId(code); id != nullptr) {
    m_region = id;
  } else {
    LogError("unknonw zvcode : %x\n", unsigned(code));
    m_region = kFallbackRegion;
  }
  // Resetting every field means a second Initialize starts from state 0 with no pending image,
  // type or URL.
  m_isRegionFound = false;
  m_state = kOutside;
  m_systemUpdateType = m_systemExUpdateType = 0;
  m_hasForeignElement = false;
  m_isSystemImage = m_isSystemExImage = m_isRecoveryImage = false;
  m_systemImageSize = m_systemExImageSize = m_recoveryImageSize = 0;
  m_systemImageUrl.clear();
  m_systemExImageUrl.clear();
  m_recoveryImageUrl.clear();
  m_result = 0;
  return 0;
}

int UpdateListProcessor::setError(int32_t code) {
  // A later call replaces an earlier code. That can happen because entityData drops characters'
  // return value, so the parse goes on after that error.
  m_result = code;
  return 1;
}

int UpdateListProcessor::readUpdateType(AttributeList& attrs, int32_t* type) {
  std::string_view value;
  // A missing update_type counts as full, and the comparison is exact, so "Full" fails.
  if (!Read(attrs, "update_type", &value) || value == "full") {
    *type = kUpdateTypeFull;
  } else if (value == "patch") {
    *type = kUpdateTypePatch;
  } else {
    return setError(kUpdErrUpdateType);
  }
  return 0;
}

void UpdateListProcessor::startImage(AttributeList& attrs, bool* collecting, std::string* url,
                                     uint64_t* size) {
  *collecting = true;
  // Clearing here keeps text from an earlier image out of this one. A missing size attribute gives
  // 0.
  url->clear();
  std::string_view value;
  *size = Read(attrs, "size", &value) ? ParseSize(value) : 0;
}

int UpdateListProcessor::startInRegion(std::string_view name, AttributeList& attrs) {
  // Other children of a region leave the state at kInRegion, so their contents are ignored. A
  // known dak sets its state before its attributes are checked.
  if (name == "force_update") {
    m_state = kInForceUpdate;
  } else if (name == "system_dak") {
    m_state = kInSystemDak;
    // label is optional here, so its absence is not checked.
    Take(attrs, "label", m_systemDak, &SystemDak::SetLabel);
    if (!Take(attrs, "version", m_systemDak, &SystemDak::SetVersion)) {
      return setError(kUpdErrSystemDak);
    }
  } else if (name == "system_ex_dak") {
    m_state = kInSystemExDak;
    // Bitwise & instead of && calls every Take, so each attribute that is present is stored even
    // when an earlier one is missing.
    const bool ok = Take(attrs, "id", m_systemExDak, &SystemExDak::SetProductId) &
                    Take(attrs, "version", m_systemExDak, &SystemExDak::SetVersion) &
                    Take(attrs, "label", m_systemExDak, &SystemExDak::SetLabel);
    if (!ok) return setError(kUpdErrSystemExDak);
  } else if (name == "recovery_dak") {
    m_state = kInRecoveryDak;
    // The state stays kInRecoveryDak through its children; endElement ignores every end tag there
    // until the recovery image starts.
    Take(attrs, "type", m_recoveryDak, &RecoveryDak::SetRecoveryType);
  }
  return 0;
}

// Child tags fill the recovery record only. The state changes only at image, so a nested
// system_dak never enters kInSystemDak.
int UpdateListProcessor::startInRecovery(std::string_view name, AttributeList& attrs) {
  if (name == "preinst_dak") {
    if (!Take(attrs, "version", m_recoveryDak, &RecoveryDak::SetPreinstVersion)) {
      return setError(kUpdErrPreinstDak);
    }
  } else if (name == "system_dak") {
    const bool ok = Take(attrs, "version", m_recoveryDak, &RecoveryDak::SetSystemVersion) &
                    Take(attrs, "label", m_recoveryDak, &RecoveryDak::SetSystemLabel);
    if (!ok) return setError(kUpdErrSystemDak);
  } else if (name == "system_ex_dak") {
    const bool ok = Take(attrs, "id", m_recoveryDak, &RecoveryDak::SetSystemExProductId) &
                    Take(attrs, "version", m_recoveryDak, &RecoveryDak::SetSystemExVersion) &
                    Take(attrs, "label", m_recoveryDak, &RecoveryDak::SetSystemExLabel);
    if (!ok) return setError(kUpdErrSystemExDak);
  } else if (name == "image") {
    m_state = kRecoveryImageRead;
    startImage(attrs, &m_isRecoveryImage, &m_recoveryImageUrl, &m_recoveryImageSize);
  }
  return 0;
}

int UpdateListProcessor::startElement(void*, const char* text, int length, AttributeList& attrs) {
  const std::string_view name(text, size_t(length));
  switch (m_state) {
    case kOutside:
      // Only an exact byte match is accepted; "UPDATE_DATA_LIST" fails.
      if (name != "update_data_list") return setError(kUpdErrRoot);
      m_state = kInList;
      return 0;
    case kInList: {
      // Once the console's region has been read, every later region is skipped, with or without
      // id. Before that, a region without id is an error.
      if (name != "region" || m_isRegionFound) return 0;
      std::string_view id;
      if (!Read(attrs, "id", &id)) return setError(kUpdErrRegionId);
      // A region of another id leaves the state at kInList, so its children are taken as list
      // children and dropped.
      if (id == m_region) {
        m_isRegionFound = true;
        m_state = kInRegion;
      }
      return 0;
    }
    case kInRegion:
      return startInRegion(name, attrs);
    case kInForceUpdate:
      if (name == "system") {
        m_state = kInForceSystem;
        const bool ok =
            Take(attrs, "level0_system_version", m_forceUpdate, &ForceUpdate::SetSystemL0Version) &
            Take(attrs, "level1_system_version", m_forceUpdate, &ForceUpdate::SetSystemL1Version);
        if (!ok) return setError(kUpdErrForceSystem);
      } else if (name == "system_ex") {
        const bool ok =
            Take(attrs, "id", m_forceUpdate, &ForceUpdate::SetSystemExId) &
            Take(attrs, "level1_system_version", m_forceUpdate,
                 &ForceUpdate::SetSystemExL1Version) &
            Take(attrs, "level2_system_version", m_forceUpdate, &ForceUpdate::SetSystemExL2Version);
        if (!ok) return setError(kUpdErrForceSystemEx);
      }
      return 0;
    case kInForceSystem:
      if (name == "product_requirement") {
        const bool ok = Take(attrs, "id", m_forceUpdate, &ForceUpdate::SetProductRequirementId) &
                        Take(attrs, "level1_system_version", m_forceUpdate,
                             &ForceUpdate::SetProductRequirementL1Version) &
                        Take(attrs, "level2_system_version", m_forceUpdate,
                             &ForceUpdate::SetProductRequirementL2Version);
        if (!ok) return setError(kUpdErrProductRequirement);
      }
      return 0;
    case kInSystemDak:
      if (name != "update_data") {
        m_hasForeignElement = true;
        return 0;
      }
      // A foreign first child makes update_data fail here. If that child closes first, endElement
      // fails with kUpdErrEarlyEndTag, so update_data has to come before any other child.
      if (m_hasForeignElement) return setError(kUpdErrUpdateDataOrder);
      m_state = kInSystemUpdateData;
      return readUpdateType(attrs, &m_systemUpdateType);
    case kInSystemExDak:
      // system_ex_dak is stricter: a first child of any other name fails at once.
      if (name != "update_data") return setError(kUpdErrUpdateDataOrder);
      m_state = kInSystemExUpdateData;
      return readUpdateType(attrs, &m_systemExUpdateType);
    case kInRecoveryDak:
      return startInRecovery(name, attrs);
    // Children other than image are ignored here, but any end tag in this state ends the parse.
    case kInSystemUpdateData:
      if (name == "image") {
        m_state = kSystemImageRead;
        startImage(attrs, &m_isSystemImage, &m_systemImageUrl, &m_systemImageSize);
      }
      return 0;
    case kInSystemExUpdateData:
      if (name == "image") {
        m_state = kSystemExImageRead;
        startImage(attrs, &m_isSystemExImage, &m_systemExImageUrl, &m_systemExImageSize);
      }
      return 0;
    default:
      return 0;
  }
}

int UpdateListProcessor::characters(void*, const char* text, int length) {
  // The flags are checked in a fixed order and the first one set takes the text. Text outside an
  // image is dropped.
  std::string* url = m_isSystemImage     ? &m_systemImageUrl
                     : m_isSystemExImage ? &m_systemExImageUrl
                     : m_isRecoveryImage ? &m_recoveryImageUrl
                                         : nullptr;
  if (url == nullptr || length <= 0) return 0;
  // The total is checked before appending, so a URL that arrives in several text calls is limited
  // as a whole, not per call.
  if (url->size() + size_t(length) > kTextMax) return setError(kUpdErrImageUrlTooLong);
  url->append(text, size_t(length));
  return 0;
}

int UpdateListProcessor::entityData(void* user, int, const char* text, int length) {
  // kind is ignored; the entity's name is appended as if it were text.
  characters(user, text, length);
  return 0;
}

int UpdateListProcessor::endElement(void*, const char* text, int length) {
  const std::string_view name(text, size_t(length));
  switch (m_state) {
    case kInList:
      if (name != "update_data_list") return 0;
      m_state = kOutside;
      // The missing region is reported only at the root's end tag, so a list cut short before it
      // ends with the parser's code and GetResult 0.
      return m_isRegionFound ? 0 : setError(kUpdErrNoRegion);
    case kInRegion:
      if (name == "region") m_state = kInList;
      return 0;
    case kInForceUpdate:
      if (name == "force_update") m_state = kInRegion;
      return 0;
    case kInForceSystem:
      if (name == "system") m_state = kInForceUpdate;
      // Leaves both levels at once when force_update closes while the state is still system.
      if (name == "force_update") m_state = kInRegion;
      return 0;
    // Any end tag in these states, even an unknown child's, means the dak or its update_data
    // closed before an image started.
    case kInSystemDak:
    case kInSystemExDak:
    case kInSystemUpdateData:
    case kInSystemExUpdateData:
      return setError(kUpdErrEarlyEndTag);
    case kSystemImageRead:
      // Start tags are ignored in an image state. The first image end tag stores the URL, and only
      // the dak's own end tag leaves the state, so later text and images under it are dropped.
      if (name == "image") {
        EndImage(&m_isSystemImage, &m_systemImageUrl, &m_systemImageSize,
                 [this](uint64_t size, std::string_view url) {
                   m_systemDak->SetUpdateData(m_systemUpdateType, size, url);
                   // The next system_dak's update_data sets the type again through readUpdateType.
                   m_systemUpdateType = 0;
                 });
      } else if (name == "system_dak") {
        m_state = kInRegion;
      }
      return 0;
    case kSystemExImageRead:
      if (name == "image") {
        EndImage(&m_isSystemExImage, &m_systemExImageUrl, &m_systemExImageSize,
                 [this](uint64_t size, std::string_view url) {
                   m_systemExDak->SetUpdateData(m_systemExUpdateType, size, url);
                   m_systemExUpdateType = 0;
                 });
      } else if (name == "system_ex_dak") {
        m_state = kInRegion;
      }
      return 0;
    case kRecoveryImageRead:
      if (name == "image") {
        EndImage(&m_isRecoveryImage, &m_recoveryImageUrl, &m_recoveryImageSize,
                 [this](uint64_t size, std::string_view url) {
                   // A recovery image carries no update type.
                   m_recoveryDak->SetUpdateData(size, url);
                 });
      } else if (name == "recovery_dak") {
        m_state = kInRegion;
      }
      return 0;
    default:
      return 0;  // outside the list, and in recovery_dak before its image
  }
}

// ---------------------------------------------------------------------------------------------
// UpdateListParser

UpdateListParser::~UpdateListParser() {
  // Frees both objects even when Finalize was not called; a repeat Finalize finds null pointers
  // and only returns kUpdErrNoProcessor.
  Finalize();
}

int UpdateListParser::Initialize(SystemDak* systemDak, SystemExDak* systemExDak,
                                 RecoveryDak* recoveryDak, ForceUpdate* forceUpdate) {
  // Either pointer still set means an earlier set-up, complete or half-done, that Finalize has not
  // cleared.
  if (m_parser != nullptr || m_updateListProcessor != nullptr) {
    LogError("m_parser or m_updateListProcessor is not NULL\n");
    return kUpdErrParserInitialized;
  }
  m_parser = new (std::nothrow) quv::zQle::SAX::Parser;
  if (m_parser == nullptr) {
    LogError("new Parser() : Memory error.\n");
    return kUpdErrNoMemory;
  }
  // On this and the later failure returns the objects made so far stay allocated until Finalize or
  // the destructor frees them.
  if (int rc = m_parser->Initialize(nullptr); rc < 0) {
    LogError("Parser::Initialize() failed : %x\n", unsigned(rc));
    return rc;
  }
  m_parser->SetResolveEntity(true);
  m_parser->SkipIgnorableWhiteSpace(true);
  m_parser->SetMarkupLimit(kMarkupLimit);
  m_updateListProcessor = new (std::nothrow) UpdateListProcessor;
  if (m_updateListProcessor == nullptr) {
    LogError("new UpdateListProcessor() : Memory error.\n");
    return kUpdErrNoMemory;
  }
  if (int rc = m_updateListProcessor->Initialize(systemDak, systemExDak, recoveryDak, forceUpdate);
      rc != 0) {
    LogError("UpdateListProcessor::Initialize() failed : %x\n", unsigned(rc));
    return rc;
  }
  // The handler is installed last, once the processor's set-up has succeeded.
  m_parser->SetHandler(m_updateListProcessor);
  return 0;
}

int UpdateListParser::Parser(const void* data, uint64_t length, bool last) {
  if (m_parser == nullptr) return kUpdErrNoProcessor;
  // The SAX parser takes 32-bit lengths: a longer piece goes in slices.
  const unsigned char* at = static_cast<const unsigned char*>(data);
  // For a piece of 2^32 + 5 bytes, one slice of 4,294,967,295 bytes goes in with last false, then
  // the remaining 6 with last.
  while (length > UINT32_MAX) {
    if (int rc = m_parser->Parse(at, UINT32_MAX, false); rc < 0) return rc;
    at += UINT32_MAX;
    length -= UINT32_MAX;
  }
  const int rc = m_parser->Parse(at, uint32_t(length), last);
  // Positive codes from Parse become 0, so the caller sees only 0 or a negative code.
  return rc < 0 ? rc : 0;
}

int UpdateListParser::GetResult() const {
  return m_updateListProcessor != nullptr ? m_updateListProcessor->GetResult() : kUpdErrNoProcessor;
}

int UpdateListParser::Finalize() {
  // Taken before the processor is deleted; afterwards GetResult gives kUpdErrNoProcessor.
  const int result = GetResult();
  // The parser goes first: it holds the processor as its handler.
  if (m_parser != nullptr) {
    m_parser->Terminate();
    delete m_parser;
    m_parser = nullptr;
  }
  if (m_updateListProcessor != nullptr) {
    m_updateListProcessor->Finalize();
    delete m_updateListProcessor;
    m_updateListProcessor = nullptr;
  }
  return result;
}

}  // namespace quv::Updater::Checker
