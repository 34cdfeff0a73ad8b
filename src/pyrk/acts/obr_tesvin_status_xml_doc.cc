/*
 * Writes and reads the tesvin status XML document. The builder lays out zvproject > chunk_status >
 * chunks, with one chunk element per locus (id, locus, and a req_locus taken from that chunk's
 * first to-do entry), and then scenarios > scenario, whose text lists the to-do ids. It writes the
 * result to a temporary file beside the target and renames it into place. The handler takes parser
 * callbacks (startElement, characters, endElement) and moves a position word through fixed states;
 * each element's checks print a numbered report on failure. Chunk elements fill m_loci and
 * m_reqLoci, and a closing scenario expands its text into m_todo using each id's m_reqLoci at that
 * moment, so a chunk's req_locus only reaches the to-do list if the chunk element comes before the
 * scenario.
 */
#include "pyrk/acts/obr_tesvin_status_xml_doc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/quv_kernel.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "xml/xml_result.h"

namespace obr {
namespace {

using quv::Xml::String;

// Used only in the printed reports.
constexpr char kDocName[] = "tesvin-status.xml";
// The document is first written as name + ".tmp" and then renamed over name.
constexpr char kTempSuffix[] = ".tmp";

// Bits of the position word, one per open element kind, and the states they make.
enum : uint64_t {
  kInRoot = 0x1,
  kInChunkStatus = 0x4,
  kInChunks = 0x8,
  kInChunk = 0x10,
  kInScenarios = 0x80,
  kInScenario = 0x100,
};
// Each state ORs its parent's bits, so kStateChunk is 0x1|0x4|0x8|0x10 = 0x1D and kStateScenario
// is 0x1|0x4|0x80|0x100 = 0x185. startElement and endElement accept only these exact words.
constexpr uint64_t kStateOutside = 0;
constexpr uint64_t kStateRoot = kInRoot;
constexpr uint64_t kStateChunkStatus = kStateRoot | kInChunkStatus;
constexpr uint64_t kStateChunks = kStateChunkStatus | kInChunks;
constexpr uint64_t kStateChunk = kStateChunks | kInChunk;
constexpr uint64_t kStateScenarios = kStateChunkStatus | kInScenarios;
constexpr uint64_t kStateScenario = kStateScenarios | kInScenario;

// The default wanted locus of a chunk that a document lists without one.
constexpr int8_t kDefaultReqLocus = 3;

// Check numbers of the reports.
enum Check : int {
  // Each report ends with its check number in brackets. For example, a chunk id that fails the
  // range test prints "[288]".
  kCheckRootAttr = 136,
  kCheckFmtMissing = 144,
  kCheckFmtValue = 149,
  kCheckVersionMissing = 156,
  kCheckVersionValue = 161,
  kCheckRootPosition = 169,
  kCheckChunkStatusAttr = 183,
  kCheckCountMissing = 191,
  kCheckCountValue = 196,
  kCheckChunkStatusPosition = 205,
  kCheckChunksAttr = 219,
  kCheckMaskMissing = 227,
  kCheckMaskValue = 233,
  kCheckScenariosAttr = 246,
  kCheckSectionPosition = 253,
  kCheckChunkAttr = 267,
  kCheckIdMissing = 276,
  kCheckIdValue = 282,
  kCheckIdRange = 288,
  kCheckLocusMissing = 295,
  kCheckLocusText = 301,
  kCheckLocusValue = 307,
  kCheckReqLocusText = 319,
  kCheckReqLocusValue = 325,
  kCheckInternal = 341,
  kCheckChunkPosition = 348,
  kCheckScenarioAttr = 362,
  kCheckScenarioPosition = 369,
  kCheckNested = 375,
  kCheckScenarioText = 436,
};

// These are the attribute names allowed on each element; scenarios and scenario allow none. The
// counts passed to checkAttrs (2, 1, 1, 3) must match these array lengths.
constexpr ObrTesvinXmlDocHandler::ValidAttr kRootAttrs[] = {{"version"}, {"fmt"}};
constexpr ObrTesvinXmlDocHandler::ValidAttr kChunkStatusAttrs[] = {{"chunk_count"}};
constexpr ObrTesvinXmlDocHandler::ValidAttr kChunksAttrs[] = {{"language_mask"}};
constexpr ObrTesvinXmlDocHandler::ValidAttr kChunkAttrs[] = {{"id"}, {"locus"}, {"req_locus"}};

// Compares a counted parser name exactly. The length test rejects a prefix such as "chunk" against
// "chunks" before any bytes are compared; name must not be null.
bool Is(const String* name, const char* tag) {
  size_t n = std::strlen(tag);
  return name->length == n && std::memcmp(name->buffer, tag, n) == 0;
}

// Attribute buffers are read as NUL-terminated text, and an empty buffer reads as "".
const char* Text(const ObrBuffer& b) {
  return b.empty() ? "" : reinterpret_cast<const char*>(b.begin());
}
// For a buffer holding "1000" plus its terminator, size is 5 and this gives 4. Callers compare it
// with strlen: a mismatch means the value holds an embedded NUL, and it is refused.
unsigned TextLength(const ObrBuffer& b) {
  return b.empty() ? 0 : b.size() - 1;  // without the terminator
}

// A locus judged on the low 8 bits of its value.
bool IsValidLocus(uint32_t value) {
  // Only 0, 2 and 3 pass; 1 and 4 fail. startChunk stores the same low byte with uint8_t.
  int8_t locus = int8_t(uint8_t(value));
  return locus == 0 || locus == 2 || locus == 3;
}

// Whole-file write with one write call per piece the kernel takes.
int WriteAll(int fd, const char* data, unsigned len) {
  // The loop resumes after partial writes. A negative result is returned as it is, and a write of
  // 0 bytes ends with a short-write error instead of looping forever.
  while (len > 0) {
    int n = quvKernelWrite(fd, data, len);
    if (n < 0) return n;
    if (n == 0) return kObrErrStreamShortWrite;
    data += n;
    len -= unsigned(n);
  }
  return 0;
}

// Maps a nonzero platform error number to a kernel error; 0 stays 0.
int Durable(int e) {
  return e == 0 ? 0 : quvKernelError(e);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing.

int ObrTesvinStatusXmlDocBuilder::buildText(const obrvector<int8_t>& loci,
                                            const obrvector<QuvTesvinToDo>& todo,
                                            uint64_t languageMask, String& text) {
  // A builder already in a failed state returns that status before adding any node.
  if (int rc = m_doc.getStatus(); rc < 0) return rc;
  using NodeId = ObrXmlDocBuilder::NodeId;
  auto failed = [&](NodeId node) { return node == quv::Xml::Dom::invalidNodeId; };
  // Used after a node add fails: returns the document's own error if it has one, otherwise
  // kNoMemory.
  auto status = [&] {
    int rc = m_doc.getStatus();
    return rc < 0 ? rc : quv::Xml::kNoMemory;
  };
  auto set = [&](NodeId node, const char* name, const char* value) {
    String n(name), v(value);
    return m_doc.setAttribute(node, &n, &v);
  };
  auto add = [&](NodeId parent, const char* name, const char* value) {
    String n(name);
    String v(value ? value : "");
    return m_doc.addElementChild(parent, &n, nullptr, value ? &v : nullptr);
  };
  // 32 bytes holds any %llu value (at most 20 digits) or a " %d" piece.
  char number[32];

  NodeId root = add(m_doc.getDocRoot(), "zvproject", nullptr);
  if (failed(root)) return status();
  if (int rc = set(root, "fmt", "tesvin-status"); rc < 0) return rc;
  if (int rc = set(root, "version", "1000"); rc < 0) return rc;
  NodeId chunkStatus = add(root, "chunk_status", nullptr);
  if (failed(chunkStatus)) return status();
  // chunk_count is the number of loci given, which is what the reader compares with its chunk
  // table.
  std::snprintf(number, sizeof number, "%u", unsigned(loci.size()));
  if (int rc = set(chunkStatus, "chunk_count", number); rc < 0) return rc;
  NodeId chunks = add(chunkStatus, "chunks", nullptr);
  if (failed(chunks)) return status();
  std::snprintf(number, sizeof number, "%llu", (unsigned long long)languageMask);
  if (int rc = set(chunks, "language_mask", number); rc < 0) return rc;
  for (size_t i = 0; i < loci.size(); ++i) {
    NodeId chunk = add(chunks, "chunk", nullptr);
    if (failed(chunk)) return status();
    std::snprintf(number, sizeof number, "%d", int(i));
    if (int rc = set(chunk, "id", number); rc < 0) return rc;
    std::snprintf(number, sizeof number, "%d", int(loci[i]));
    if (int rc = set(chunk, "locus", number); rc < 0) return rc;
    for (const QuvTesvinToDo& entry : todo) {
      if (entry.chunkId != i) continue;
      std::snprintf(number, sizeof number, "%d", int(entry.locus));
      if (int rc = set(chunk, "req_locus", number); rc < 0) return rc;
      break;
    }
  }
  NodeId scenarios = add(chunkStatus, "scenarios", nullptr);
  if (failed(scenarios)) return status();
  ObrBuffer scenario;
  // Joins the chunk ids of every to-do entry with single spaces; ids 4, 0, 7 give "4 0 7". Entry
  // loci are not written here. On reading, each id takes its chunk's req_locus, so two entries for
  // one id with loci 2 and 3 both come back with the first entry's locus.
  for (size_t i = 0; i < todo.size(); ++i) {
    int n = std::snprintf(number, sizeof number, i ? " %d" : "%d", int(todo[i].chunkId));
    if (scenario.append(number, unsigned(n)) != 0) return kObrErrNoMemory;
  }
  // The buffer has no terminator, so its length is passed explicitly. An empty to-do list gives a
  // scenario element with no text, which the reader turns into no entries.
  String scenarioText(reinterpret_cast<const char*>(scenario.begin()), scenario.size());
  String scenarioName("scenario");
  NodeId node = m_doc.addElementChild(scenarios, &scenarioName, nullptr,
                                      scenario.empty() ? nullptr : &scenarioText);
  if (failed(node)) return status();
  return m_doc.serialize(text);
}

int ObrTesvinStatusXmlDocBuilder::build(const char* path, const obrvector<int8_t>& loci,
                                        const obrvector<QuvTesvinToDo>& todo,
                                        uint64_t languageMask) {
  // A null or empty path is refused before any file is touched.
  if (!path || !*path) return kObrErrInvalidArgument;
  // The folder is held as a descriptor reached without following a link, and every step below
  // works relative to it: a folder swapped for a link meanwhile changes nothing.
  std::string name;
  // OpenParent puts the last path component in name. ELOOP or ENOTDIR means the way to the folder
  // ran through a link or a non-folder, and is reported as an invalid state.
  platform::beneath::Folder folder(platform::beneath::OpenParent(path, &name));
  if (!folder.ok()) {
    return errno == platform::kELOOP || errno == platform::kENOTDIR ? kObrErrInvalidState
                                                                    : quvKernelError(errno);
  }
  String text;
  // The text is built only once the folder is open, so a bad path costs no building.
  if (int rc = buildText(loci, todo, languageMask, text); rc < 0) return rc;
  const std::string temp = name + kTempSuffix;
  // A file left by a write that was cut short (or whatever was put in its place) goes first; the
  // new one is created afresh, exclusively, never through a link.
  int fd = platform::beneath::CreateAt(folder.fd(), temp.c_str(), platform::kOpenWriteOnly,
                                       kObrFileMode, 0);
  if (fd < 0) return quvKernelError(errno);
  // The file is synced before it is closed. Close always runs, even after a failed write, and its
  // error counts only when nothing failed earlier.
  int rc = WriteAll(fd, text.buffer, text.length);
  if (rc == 0) rc = Durable(platform::durable::SyncFile(fd));
  int closed = Durable(platform::durable::Close(fd));
  if (rc == 0) rc = closed;
  // The rename happens inside the held folder, so name switches from the old document to the new
  // one in one step. On any failure the temporary file is removed and the old document is left as
  // it was.
  if (rc == 0) rc = Durable(platform::durable::RenameIn(folder.fd(), temp.c_str(), name.c_str()));
  if (rc != 0) {
    platform::beneath::RemoveAt(folder.fd(), temp.c_str());
    return rc;
  }
  // Syncing the folder makes the rename itself persist. If this fails, an error is returned even
  // though the new document is already in place.
  return Durable(platform::durable::SyncOpenDir(folder.fd()));
}

// ---------------------------------------------------------------------------------------------
// Reading.

ObrTesvinStatusXmlDocHandler::ObrTesvinStatusXmlDocHandler(const obrvector<ObrTesvinChunk>& chunks)
    : m_chunks(chunks) {
  // With no chunks, both arrays stay empty, so any chunk element fails later with 341.
  const unsigned n = unsigned(chunks.size());
  if (n == 0) return;
  // Left empty when the heap cannot hold them: every chunk element then fails with 341.
  if (m_loci.resize(n) != 0 || m_reqLoci.resize(n) != 0) {
    m_loci.resize(0);
    m_reqLoci.resize(0);
    return;
  }
  // Elements are single bytes, so n bytes covers each array. Every locus starts at 0 (not
  // downloaded) and every wanted locus at 3.
  std::memset(m_loci.begin(), 0, n);
  std::memset(m_reqLoci.begin(), kDefaultReqLocus, n);
}

int ObrTesvinStatusXmlDocHandler::getToDoList(obrvector<QuvTesvinToDo>& out) const {
  // m_todo is a byte buffer of packed QuvTesvinToDo records, so the entry count is its size
  // divided by the record size.
  const size_t n = m_todo.size() / sizeof(QuvTesvinToDo);
  out.clear();
  out.resize(n);
  if (n) std::memcpy(out.data(), m_todo.data(), n * sizeof(QuvTesvinToDo));
  return 0;
}

int ObrTesvinStatusXmlDocHandler::getLoci(obrvector<int8_t>& out) const {
  // Copies the stored bytes as signed loci, one per chunk of the table.
  out.assign(reinterpret_cast<const int8_t*>(m_loci.begin()),
             reinterpret_cast<const int8_t*>(m_loci.end()));
  return 0;
}

int ObrTesvinStatusXmlDocHandler::internalError() {
  platform::Printf("Error   [%s] internal error : no enough memory[%u]\n", kDocName,
                   unsigned(kCheckInternal));
  return kObrErrNoMemory;
}

int ObrTesvinStatusXmlDocHandler::checkAttrs(const quv::Xml::AttributeList* attrs,
                                             const ValidAttr* table, uint32_t count,
                                             const char* tag, int check) {
  ObrBuffer name;
  // A negative result is a failure, 0 means every attribute is in the table, and any other result
  // puts the first unknown name in name.
  int rc = hasInvalidAttrs(attrs, table, count, name);
  if (rc < 0) return internalError();
  if (rc == 0) return 0;
  platform::Printf("Error   [%s] unknown attribute : '%s' attribute in <%s>\n[%u]\n", kDocName,
                   Text(name), tag, unsigned(check));
  return kObrErrInvalidStatusDoc;
}

int ObrTesvinStatusXmlDocHandler::refuseAll(const quv::Xml::AttributeList* attrs, const char* tag,
                                            int check) {
  // With an empty table, any attribute at all counts as unknown.
  return checkAttrs(attrs, nullptr, 0, tag, check);
}

namespace {

int Missing(const char* attr, const char* tag, int check) {
  platform::Printf("Error   [%s] missing attribute : '%s' attribute in <%s>\n[%u]\n", kDocName,
                   attr, tag, unsigned(check));
  return kObrErrInvalidStatusDoc;
}

// Unlike Missing, this only prints; callers add a detail line and then return the error
// themselves.
void Invalid(const char* attr, const char* tag, int check) {
  platform::Printf("Error   [%s] invalid attribute : '%s' attribute in <%s>\n[%u]\n", kDocName,
                   attr, tag, unsigned(check));
}

}  // namespace

int ObrTesvinStatusXmlDocHandler::startRoot(const quv::Xml::AttributeList* attrs) {
  // Unknown attributes are reported before missing or wrong ones are looked for.
  if (int rc = checkAttrs(attrs, kRootAttrs, 2, "zvproject", kCheckRootAttr); rc < 0) return rc;
  ObrBuffer value;
  bool found = false;
  if (getAttrStrValue(attrs, "fmt", value, &found) < 0 || noMemory()) return internalError();
  if (!found) return Missing("fmt", "zvproject", kCheckFmtMissing);
  // The length test also refuses a value with an embedded NUL, such as "tesvin-status" followed by
  // NUL and "x", which strcmp alone would accept.
  if (std::strcmp(Text(value), "tesvin-status") != 0 || TextLength(value) != 13) {
    Invalid("fmt", "zvproject", kCheckFmtValue);
    platform::Printf(
        "--->  <zvproject fmt=\"%s\" ...> : fmt attribute value must be \"tesvin-status\"\n",
        Text(value));
    return kObrErrInvalidStatusDoc;
  }
  if (getAttrStrValue(attrs, "version", value, &found) < 0 || noMemory()) return internalError();
  if (!found) return Missing("version", "zvproject", kCheckVersionMissing);
  if (std::strcmp(Text(value), "1000") != 0 || TextLength(value) != 4) {
    Invalid("version", "zvproject", kCheckVersionValue);
    platform::Printf(
        "--->  <zvproject version=\"%s\" ...> : version attribute value must be \"1000\"\n",
        Text(value));
    return kObrErrInvalidStatusDoc;
  }
  return 0;
}

int ObrTesvinStatusXmlDocHandler::startChunkStatus(const quv::Xml::AttributeList* attrs) {
  if (int rc = checkAttrs(attrs, kChunkStatusAttrs, 1, "chunk_status", kCheckChunkStatusAttr);
      rc < 0) {
    return rc;
  }
  bool found = false;
  uint32_t count = getAttrUIntValue(attrs, "chunk_count", &found);
  if (noMemory()) return internalError();
  if (!found) return Missing("chunk_count", "chunk_status", kCheckCountMissing);
  // With a table of 100 chunks, chunk_count="99" fails with 196; the raw text is read again only
  // so the report can quote it.
  if (count != m_chunks.size()) {
    ObrBuffer value;
    if (getAttrStrValue(attrs, "chunk_count", value, nullptr) < 0) return internalError();
    Invalid("chunk_count", "chunk_status", kCheckCountValue);
    platform::Printf(
        "--->  <chunk_status chunk_count=\"%s\" ...> : chunk_count attribute value must be same "
        "as chunk_count in tesvin-chunks.xml\n",
        Text(value));
    return kObrErrInvalidStatusDoc;
  }
  return 0;
}

int ObrTesvinStatusXmlDocHandler::startChunks(const quv::Xml::AttributeList* attrs) {
  if (int rc = checkAttrs(attrs, kChunksAttrs, 1, "chunks", kCheckChunksAttr); rc < 0) return rc;
  ObrBuffer value;
  bool found = false;
  if (getAttrStrValue(attrs, "language_mask", value, &found) < 0 || noMemory()) {
    return internalError();
  }
  if (!found) return Missing("language_mask", "chunks", kCheckMaskMissing);
  uint64_t mask = 0;
  // The value must be a whole unsigned 64-bit number with no embedded NUL. The mask is only stored
  // here; it plays no part in reading chunks or scenarios.
  if (!toWholeUInt64(Text(value), TextLength(value), mask) ||
      std::strlen(Text(value)) != TextLength(value)) {
    Invalid("language_mask", "chunks", kCheckMaskValue);
    platform::Printf(
        "--->  <chunks language_mask=\"%s\" ...> : language_mask attribute value is invalid\n",
        Text(value));
    return kObrErrInvalidStatusDoc;
  }
  m_languageMask = mask;
  return 0;
}

int ObrTesvinStatusXmlDocHandler::startChunk(const quv::Xml::AttributeList* attrs) {
  if (int rc = checkAttrs(attrs, kChunkAttrs, 3, "chunk", kCheckChunkAttr); rc < 0) return rc;
  ObrBuffer idText, locusText, reqText;
  bool found = false;
  if (getAttrStrValue(attrs, "id", idText, &found) < 0 || noMemory()) return internalError();
  if (!found) return Missing("id", "chunk", kCheckIdMissing);
  uint32_t id = 0;
  if (!toWholeUInt(Text(idText), TextLength(idText), id) ||
      std::strlen(Text(idText)) != TextLength(idText)) {
    Invalid("id", "chunk", kCheckIdValue);
    platform::Printf("--->  <chunk id=\"%s\" ...> : id attribute value is invalid\n", Text(idText));
    return kObrErrInvalidStatusDoc;
  }
  // The report states the rule as id below chunk_count.
  if (!isValidChunkId(id)) {
    Invalid("id", "chunk", kCheckIdRange);
    platform::Printf(
        "--->  <chunk id=\"%s\" ...> : id attribute value must be less than chunk_count "
        "attribute of <chunk_status>\n",
        Text(idText));
    return kObrErrInvalidStatusDoc;
  }
  if (getAttrStrValue(attrs, "locus", locusText, &found) < 0 || noMemory()) {
    return internalError();
  }
  if (!found) return Missing("locus", "chunk", kCheckLocusMissing);
  uint32_t locus = 0;
  // locusWhole chooses the report: text that is not a whole number prints 301, and a whole number
  // that is not a valid locus prints 307.
  const bool locusWhole = toWholeUInt(Text(locusText), TextLength(locusText), locus) &&
                          std::strlen(Text(locusText)) == TextLength(locusText);
  if (!locusWhole || !IsValidLocus(locus)) {
    Invalid("locus", "chunk", locusWhole ? kCheckLocusValue : kCheckLocusText);
    platform::Printf(
        "--->  <chunk id=\"%d\" locus=\"%s\" ...> : locus attribute value is invalid\n", int(id),
        Text(locusText));
    return kObrErrInvalidStatusDoc;
  }
  // req_locus is optional, and when it is absent the wanted locus is 3.
  uint32_t reqLocus = uint32_t(kDefaultReqLocus);
  if (getAttrStrValue(attrs, "req_locus", reqText, &found) < 0 || noMemory()) {
    return internalError();
  }
  if (found) {
    const bool whole = toWholeUInt(Text(reqText), TextLength(reqText), reqLocus) &&
                       std::strlen(Text(reqText)) == TextLength(reqText);
    if (!whole || !IsValidLocus(reqLocus)) {
      Invalid("req_locus", "chunk", whole ? kCheckReqLocusValue : kCheckReqLocusText);
      platform::Printf(
          "--->  <chunk id=\"%d\" req_locus=\"%s\" ...> : req_locus attribute value is invalid\n",
          int(id), Text(reqText));
      return kObrErrInvalidStatusDoc;
    }
  }
  // True only when the constructor left the arrays empty. A second chunk element for the same id
  // overwrites the first one's values.
  if (id >= m_loci.size() || id >= m_reqLoci.size()) return internalError();
  m_loci.begin()[id] = uint8_t(locus);
  m_reqLoci.begin()[id] = uint8_t(reqLocus);
  return 0;
}

int ObrTesvinStatusXmlDocHandler::startElement(const String* name,
                                               const quv::Xml::AttributeList* attrs) {
  if (!name) return kObrErrInvalidStatusDoc;
  // Only text after the latest start tag is kept, so at </scenario> m_text holds exactly the
  // scenario's text.
  m_text.clear();
  auto position = [&](const char* where, int check) {
    platform::Printf("Error   [%s] invalid tag position : <%.*s> in %s\n[%u]\n", kDocName,
                     int(name->length), name->buffer, where, unsigned(check));
    return kObrErrInvalidStatusDoc;
  };
  // The position moves to the child's state before its attributes are checked, so a failing
  // element still leaves the position advanced.
  switch (m_position) {
    case kStateOutside:
      if (!Is(name, "zvproject")) return position("the first element", kCheckRootPosition);
      m_position = kStateRoot;
      return startRoot(attrs);
    case kStateRoot:
      if (!Is(name, "chunk_status")) return position("<zvproject>", kCheckChunkStatusPosition);
      m_position = kStateChunkStatus;
      return startChunkStatus(attrs);
    case kStateChunkStatus:
      if (Is(name, "chunks")) {
        m_position = kStateChunks;
        return startChunks(attrs);
      }
      if (Is(name, "scenarios")) {
        m_position = kStateScenarios;
        return refuseAll(attrs, "scenarios", kCheckScenariosAttr);
      }
      return position("<zvproject><chunk_status>", kCheckSectionPosition);
    case kStateChunks:
      if (!Is(name, "chunk")) {
        return position("<zvproject><chunk_status><chunks>", kCheckChunkPosition);
      }
      m_position = kStateChunk;
      return startChunk(attrs);
    case kStateScenarios:
      if (!Is(name, "scenario")) {
        return position("<zvproject><chunk_status><scenarios>", kCheckScenarioPosition);
      }
      m_position = kStateScenario;
      return refuseAll(attrs, "scenario", kCheckScenarioAttr);
    // This also covers kStateChunk and kStateScenario: any element nested inside chunk or scenario
    // is refused with 375.
    default:
      return position("unknown position", kCheckNested);
  }
}

int ObrTesvinStatusXmlDocHandler::endElement(const String* name) {
  if (!name) return kObrErrInvalidStatusDoc;
  struct Close {
    uint64_t state;
    const char* tag;
    uint64_t next;
  };
  // Each row is the state an end tag closes, its tag, and the state to return to.
  static constexpr Close kCloses[] = {
      {kStateRoot, "zvproject", kStateOutside},
      {kStateChunkStatus, "chunk_status", kStateRoot},
      {kStateChunks, "chunks", kStateChunkStatus},
      {kStateChunk, "chunk", kStateChunks},
      {kStateScenarios, "scenarios", kStateChunkStatus},
      {kStateScenario, "scenario", kStateScenarios},
  };
  for (const Close& c : kCloses) {
    // An end tag that matches no row (wrong state or wrong name) is ignored: it returns 0 and
    // leaves the position unchanged.
    if (m_position != c.state || !Is(name, c.tag)) continue;
    m_position = c.next;
    // Only the closing scenario does further work: it expands the text gathered since <scenario>.
    if (c.state != kStateScenario) return 0;
    int rc = parseScenario(reinterpret_cast<const char*>(m_text.data()), m_text.size());
    // Running out of memory prints 341. Any other negative code prints 436 and is passed back
    // unchanged.
    if (rc == kObrErrNoMemory) return internalError();
    if (rc < 0) {
      platform::Printf(
          "Error   [%s] invalid text value : in <scenario>\n[%u]\n--->  <scenario>%.*s</scenario> "
          ": scenario text is incorrect\n",
          kDocName, unsigned(kCheckScenarioText), int(m_text.size()),
          reinterpret_cast<const char*>(m_text.data()));
      return rc;
    }
    return 0;
  }
  return 0;
}

int ObrTesvinStatusXmlDocHandler::characters(const String* text) {
  // Text may arrive in several pieces, which are joined in order; empty pieces are skipped.
  if (!text || text->length == 0) return 0;
  if (m_text.append(text->buffer, text->length) != 0) return internalError();
  return 0;
}

int ObrTesvinStatusXmlDocHandler::parseScenario(const char* text, unsigned len) {
  const uint32_t count = uint32_t(m_chunks.size());
  // Empty text adds no entries. With no chunks, both limits below are 0.
  if (len == 0) return 0;
  ObrIdList ids;
  // A range may reach the last chunk id and no further, and the scenarios together may list no
  // more ids than the content has chunks (no state takes a longer to-do list): a document that
  // lists more is refused as it is read, before its ranges are expanded.
  const unsigned listed = m_todo.size() / sizeof(QuvTesvinToDo);
  // With 10 chunks and 8 entries already taken from earlier scenarios, this call allows ids up to
  // 9 and at most 2 more ids.
  int rc = getIdList(text, len, ids, " \t\r\n", count ? count - 1 : 0,
                     listed < count ? count - listed : 0);
  if (rc < 0) return rc;
  for (unsigned i = 0; i < ids.size(); ++i) {
    const uint32_t id = ids[i];
    // Each id is checked again against the chunk range and the req loci before it is used.
    if (!isValidChunkId(id) || id >= m_reqLoci.size()) return kObrErrInvalidStatusDoc;
    // Each entry takes its chunk's wanted locus as it stands when the scenario closes, with 0 in
    // its last field.
    QuvTesvinToDo entry{uint16_t(id), int8_t(m_reqLoci.begin()[id]), 0};
    if (m_todo.append(&entry, sizeof entry) != 0) return kObrErrNoMemory;
  }
  return 0;
}

}  // namespace obr
