/*
 * Builds the table of malformed status documents and the exact error text expected for each one.
 * Report assembles the common frame: a line naming the file and the fault, the check number in
 * brackets, and an optional detail. The Unknown, Missing, Invalid and Position helpers fill in
 * that frame for their kind of fault. StatusDocHead and the kChunks prefix give the valid opening
 * that later cases extend up to the faulty element.
 */
#include "tests/support/tesvin_status_docs.h"

namespace quvtest {
namespace {

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const char kRoot[] = "<zvproject fmt=\"tesvin-status\" version=\"1000\">";
// The chunk_count of 3 matches kStatusDocChunks, so only ids 0 to 2 are in range.
const char kStatus[] = "<chunk_status chunk_count=\"3\">";
const char kChunks[] = "<chunks language_mask=\"1\">";

std::string Report(const std::string& line, int check, const std::string& detail = "") {
  // The detail follows the bracketed check with no separator of its own. Missing("fmt",
  // "zvproject", 144) gives "Error   [tesvin-status.xml] missing attribute : 'fmt' attribute in
  // <zvproject>\n[144]\n".
  return "Error   [tesvin-status.xml] " + line + "\n[" + std::to_string(check) + "]\n" + detail;
}

std::string Unknown(const char* attr, const char* tag, int check) {
  return Report(std::string("unknown attribute : '") + attr + "' attribute in <" + tag + ">",
                check);
}
std::string Missing(const char* attr, const char* tag, int check) {
  return Report(std::string("missing attribute : '") + attr + "' attribute in <" + tag + ">",
                check);
}
std::string Invalid(const char* attr, const char* tag, int check, const std::string& detail) {
  // Only invalid-value reports carry a detail line, framed by the "--->  " prefix and a trailing
  // newline.
  return Report(std::string("invalid attribute : '") + attr + "' attribute in <" + tag + ">", check,
                "--->  " + detail + "\n");
}
std::string Position(const char* tag, const char* where, int check) {
  // `where` names the enclosing path, such as "<zvproject><chunk_status>", or a phrase such as
  // "the first element" or "unknown position".
  return Report(std::string("invalid tag position : <") + tag + "> in " + where, check);
}

}  // namespace

std::string StatusDocHead() {
  // The XML declaration, the zvproject root and an open chunk_status with chunk_count 3, with no
  // closing tags.
  return std::string(kDecl) + kRoot + kStatus;
}

const std::vector<StatusDocCase>& StatusDocCases() {
  // head and chunks feed only the first initialization of the static vector; later calls compute
  // them and then return the same vector.
  const std::string head = StatusDocHead();
  const std::string chunks = head + kChunks;
  // Cases follow check order and walk the document from the top down: the zvproject attributes,
  // chunk_status, chunks, chunk, scenarios and scenario. Each document stops right after the
  // faulty tag and reuses kRoot, head or chunks, so everything before the fault is valid. The
  // invalid values include a version with a trailing space, numbers with trailing letters, a
  // language mask past the 64-bit range, an id beyond chunk_count, locus 1, req_locus 4 and the
  // scenario text "0 x".
  static const std::vector<StatusDocCase> cases = {
      {136, std::string(kDecl) + "<zvproject fmt=\"tesvin-status\" version=\"1000\" x=\"1\">",
       Unknown("x", "zvproject", 136)},
      {144, std::string(kDecl) + "<zvproject version=\"1000\">", Missing("fmt", "zvproject", 144)},
      {149, std::string(kDecl) + "<zvproject fmt=\"other\" version=\"1000\">",
       Invalid("fmt", "zvproject", 149,
               "<zvproject fmt=\"other\" ...> : fmt attribute value must be \"tesvin-status\"")},
      {156, std::string(kDecl) + "<zvproject fmt=\"tesvin-status\">",
       Missing("version", "zvproject", 156)},
      {161, std::string(kDecl) + "<zvproject fmt=\"tesvin-status\" version=\"1000 \">",
       Invalid("version", "zvproject", 161,
               "<zvproject version=\"1000 \" ...> : version attribute value must be \"1000\"")},
      {169, std::string(kDecl) + "<chunk_status chunk_count=\"3\">",
       Position("chunk_status", "the first element", 169)},
      {183, std::string(kDecl) + kRoot + "<chunk_status chunk_count=\"3\" a=\"b\">",
       Unknown("a", "chunk_status", 183)},
      {191, std::string(kDecl) + kRoot + "<chunk_status>",
       Missing("chunk_count", "chunk_status", 191)},
      {196, std::string(kDecl) + kRoot + "<chunk_status chunk_count=\"4x\">",
       Invalid(
           "chunk_count", "chunk_status", 196,
           "<chunk_status chunk_count=\"4x\" ...> : chunk_count attribute value must be same as "
           "chunk_count in tesvin-chunks.xml")},
      {205, std::string(kDecl) + kRoot + "<chunks language_mask=\"1\">",
       Position("chunks", "<zvproject>", 205)},
      {219, head + "<chunks language_mask=\"1\" z=\"1\">", Unknown("z", "chunks", 219)},
      {227, head + "<chunks>", Missing("language_mask", "chunks", 227)},
      {233, head + "<chunks language_mask=\"18446744073709551616x\">",
       Invalid("language_mask", "chunks", 233,
               "<chunks language_mask=\"18446744073709551616x\" ...> : language_mask attribute "
               "value is invalid")},
      {246, head + "<scenarios q=\"1\">", Unknown("q", "scenarios", 246)},
      {253, head + "<chunk id=\"0\" locus=\"0\">",
       Position("chunk", "<zvproject><chunk_status>", 253)},
      {267, chunks + "<chunk id=\"0\" locus=\"0\" w=\"1\">", Unknown("w", "chunk", 267)},
      {276, chunks + "<chunk locus=\"0\">", Missing("id", "chunk", 276)},
      {282, chunks + "<chunk id=\"1x\" locus=\"0\">",
       Invalid("id", "chunk", 282, "<chunk id=\"1x\" ...> : id attribute value is invalid")},
      {288, chunks + "<chunk id=\"65536\" locus=\"0\">",
       Invalid("id", "chunk", 288,
               "<chunk id=\"65536\" ...> : id attribute value must be less than chunk_count "
               "attribute of <chunk_status>")},
      {295, chunks + "<chunk id=\"0\">", Missing("locus", "chunk", 295)},
      {301, chunks + "<chunk id=\"2\" locus=\"2x\">",
       Invalid("locus", "chunk", 301,
               "<chunk id=\"2\" locus=\"2x\" ...> : locus attribute value is invalid")},
      {307, chunks + "<chunk id=\"1\" locus=\"1\">",
       Invalid("locus", "chunk", 307,
               "<chunk id=\"1\" locus=\"1\" ...> : locus attribute value is invalid")},
      {319, chunks + "<chunk id=\"0\" locus=\"0\" req_locus=\"a\">",
       Invalid("req_locus", "chunk", 319,
               "<chunk id=\"0\" req_locus=\"a\" ...> : req_locus attribute value is invalid")},
      {325, chunks + "<chunk id=\"0\" locus=\"0\" req_locus=\"4\">",
       Invalid("req_locus", "chunk", 325,
               "<chunk id=\"0\" req_locus=\"4\" ...> : req_locus attribute value is invalid")},
      {348, chunks + "<scenario>", Position("scenario", "<zvproject><chunk_status><chunks>", 348)},
      {362, head + "<scenarios><scenario k=\"1\">", Unknown("k", "scenario", 362)},
      {369, head + "<scenarios><chunk id=\"0\" locus=\"0\">",
       Position("chunk", "<zvproject><chunk_status><scenarios>", 369)},
      {375, chunks + "<chunk id=\"0\" locus=\"0\"><chunk id=\"1\" locus=\"0\">",
       Position("chunk", "unknown position", 375)},
      {436, head + "<scenarios><scenario>0 x</scenario>",
       Report("invalid text value : in <scenario>", 436,
              "--->  <scenario>0 x</scenario> : scenario text is incorrect\n")},
  };
  // Returns a reference to the static table, built on the first call and shared by every later
  // call.
  return cases;
}

}  // namespace quvtest
