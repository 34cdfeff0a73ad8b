// bench/qon_tokenizers [MB]
//
// The online-service tokenizers beside their peers, on documents made here:
// - JSON: token answers, user-information answers and a 1 MiB document of user records, read by
//   quvQonJsonParse in 512-byte pieces (as the account clients read their answers) with the
//   tables those answers use, and by RapidJSON's SAX Reader over the same bytes (it takes whole
//   texts);
// - XML: patch version files and a 1 MiB version file of many packages, read by quvQonXmlParse
//   and by expat, both fed the same 512-byte pieces.
// Each figure reads about MB megabytes (default 200), in slices of about a megabyte that
// alternate between the tokenizer and its peer; the figure is the fastest slice's. Prints one "name
// MB/s" line per figure (10^6 bytes of input per second) and, on standard error, the events each
// reader reported.
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "qon/common/quv_qon_json_parse.h"
#include "qon/common/quv_qon_xml_parse.h"
#include "rapidjson/reader.h"

namespace {

// Both readers of a format get the input in pieces of this many bytes, the last piece being the
// remainder: a 1,160-byte text goes as 512, 512 and 136.
constexpr size_t kPiece = 512;
// 1 MiB: the size the large documents grow to before their closing text is added.
constexpr size_t kLargeSize = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Documents

std::string Filler(size_t n, unsigned seed) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    // A linear congruential step on the local copy of seed: the same seed always yields the same
    // text, so every document is the same from run to run.
    seed = seed * 1103515245u + 12345u;
    s += kAlphabet[(seed >> 16) % 64];
  }
  return s;
}

// Fixed text around filler of 36, 820, 36 and 64 characters drawn from seeds seed to seed + 3.
std::string TokenAnswer(unsigned seed) {
  return "{\"access_token\":\"" + Filler(36, seed) + "\",\"token_type\":\"bearer\"," +
         "\"expires_in\":3599,\"scope\":\"openid account:basic presence:read " +
         "trophy:read commerce:basic\",\"id_token\":\"" + Filler(820, seed + 1) +
         "\",\"refresh_token\":\"" + Filler(36, seed + 2) + "\",\"refresh_token_expires_in\":" +
         "5183999,\"sso_cookie\":\"npsso=" + Filler(64, seed + 3) + "; Max-Age=5183999\"}";
}

std::string UserInfo(unsigned seed) {
  return "{\"account_id\":\"" + std::to_string(1000000000000u + seed) +
         "\",\"online_id\":\"Player_" + std::to_string(seed % 100000) +
         "\",\"domain\":\"a1\",\"country_code\":\"DE\",\"language\":\"de-DE\",\"age\":34,"
         "\"dateOfBirth\":\"1990-04-17\",\"subaccount\":false,\"mAccountId\":\"" +
         Filler(20, seed) + "\",\"region\":\"de\",\"email\":\"user" + std::to_string(seed) +
         "@example.com\",\"flags\":[1,2,3,{\"x\":\"y\"}],\"parentalControl\":{"
         "\"chatRestriction\":false,\"ugcRestriction\":true,\"contentRestriction\":\"no\","
         "\"ageLevel\":9},\"devices\":[{\"id\":\"" +
         Filler(16, seed + 5) + "\",\"name\":\"Console \\u00e9\\u20ac\"}]}";
}

std::string LargeJson() {
  std::string doc = "{\"users\": [";
  // Records are joined by ",\n" and added while the text is under kLargeSize, so the finished
  // document ends somewhat past 1 MiB.
  for (unsigned k = 0; doc.size() < kLargeSize; ++k) doc += (k ? ",\n" : "") + UserInfo(k);
  return doc + "]}";
}

std::string Package(unsigned seed) {
  // Each package has long attributes, a nested paramsfo with a title of non-ASCII bytes, two
  // self-closing change_info elements and a comment, so both readers meet each of these.
  return "    <package version=\"01.0" + std::to_string(seed % 10) + "\" size=\"" +
         std::to_string(1048576u * (seed + 1)) + "\" sha1sum=\"" + Filler(40, seed) +
         "\" manifest_url=\"http://gs2.example.net/tp/" + Filler(24, seed + 1) +
         "/manifest.json\" system_ver=\"83886080\" content_id=\"EP0001-CUSA00001_00-" +
         Filler(16, seed + 2) +
         "\" type=\"cumulative\">\n"
         "      <paramsfo>\n        <title>Game title \xC3\xA9\xE2\x82\xAC</title>\n"
         "        <title_01>Titre du jeu</title_01>\n      </paramsfo>\n"
         "      <change_info url=\"http://example.net/changes/" +
         std::to_string(seed) +
         "\"/>\n      <change_info_01 url=\"http://example.net/fr\"/>\n"
         "      <!-- built " +
         std::to_string(seed) + " -->\n    </package>\n";
}

std::string VersionFile(unsigned packages) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<titlepatch titleid=\"CUSA00001_00\">\n"
      "  <tag name=\"patch01\" mandatory=\"true\">\n";
  for (unsigned k = 0; k < packages; ++k) doc += Package(k);
  return doc + "  </tag>\n</titlepatch>\n";
}

std::string LargeXml() {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<titlepatch titleid=\"CUSA00001_00\">\n"
      "  <tag name=\"patch01\">\n";
  // As in LargeJson, whole packages are added until the text reaches kLargeSize, so it ends past
  // it.
  for (unsigned k = 0; doc.size() < kLargeSize; ++k) doc += Package(k);
  return doc + "  </tag>\n</titlepatch>\n";
}

// ---------------------------------------------------------------------------------------------
// Tables, as the account clients and the patch check use them

constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
// One table per nesting level: kTokenLevels[0] is the top object and [1] the token answer's
// members; kTokenDef's 2 is the length of kTokenLevels.
constexpr JsonDefElm kRoot[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm kTokenMembers[] = {{1, "access_token", 0},
                                        {1, "token_type", 0},
                                        {1, "expires_in", 0},
                                        {1, "scope", 0},
                                        {1, "id_token", 0},
                                        {1, "sso_cookie", 0},
                                        {1, "qonsso_token", 0},
                                        {1, "error_code", 0},
                                        {1, "error", 0},
                                        {1, "error_description", 0},
                                        kEnd};
constexpr const JsonDefElm* kTokenLevels[] = {kRoot, kTokenMembers};
constexpr JsonDef kTokenDef = {kTokenLevels, 2};

// Macros so that the single user-information answer and each record of the large document are read
// with the same entries.
#define QUV_USER_INFO_MEMBERS                                                               \
  {1, "account_id", 0}, {1, "domain", 0}, {1, "online_id", 0}, {1, "country_code", 0},      \
      {1, "accountId", 0}, {1, "communityDomain", 0}, {1, "onlineId", 0}, {1, "region", 0}, \
      {1, "mAccountId", 0}, {1, "language", 0}, {1, "age", 0}, {1, "dateOfBirth", 0},       \
      {1, "subaccount", 0}, {1, "parentalControl", 1}, {1, "error_code", 0},                \
      {1, "error_description", 0}, {1, "error", 1}, kEnd
#define QUV_USER_INFO_DETAILS                                                        \
  {1, "chatRestriction", 0}, {1, "ugcRestriction", 0}, {1, "contentRestriction", 0}, \
      {1, "RestrictChat", 0}, {1, "RestrictUGM", 0}, {1, "RestrictStoreContent", 0}, \
      {1, "code", 0}, {1, "message", 0}, {1, "messageKey", 0}, kEnd
// kUserInfo2 holds the members of parentalControl, one level below kUserInfo1.
constexpr JsonDefElm kUserInfo1[] = {QUV_USER_INFO_MEMBERS};
constexpr JsonDefElm kUserInfo2[] = {QUV_USER_INFO_DETAILS};
constexpr const JsonDefElm* kUserInfoLevels[] = {kRoot, kUserInfo1, kUserInfo2};
constexpr JsonDef kUserInfoDef = {kUserInfoLevels, 3};

// The large document: the records of "users", each read with the user-information table.
constexpr JsonDefElm kUsers[] = {{1, "users", 0}, kEnd};
constexpr JsonDefElm kUserRecord[] = {{2, nullptr, 1}, kEnd};
constexpr JsonDefElm kUserMembers[] = {QUV_USER_INFO_MEMBERS};
constexpr JsonDefElm kUserDetails[] = {QUV_USER_INFO_DETAILS};
// Five levels follow the document's nesting: the top object, its "users" array, each record, a
// record's members, and parentalControl's members.
constexpr const JsonDefElm* kUsersLevels[] = {kRoot, kUsers, kUserRecord, kUserMembers,
                                              kUserDetails};
constexpr JsonDef kUsersDef = {kUsersLevels, 5};

// The XML levels follow titlepatch, tag, package, the package's children and paramsfo's titles;
// hybrid_package does not occur in these documents.
constexpr XmlDefElm kXmlEnd = {"", 0};
constexpr XmlDefElm kX0[] = {{"titlepatch", 0}, kXmlEnd};
constexpr XmlDefElm kX1[] = {{"tag", 0}, kXmlEnd};
constexpr XmlDefElm kX2[] = {{"package", 0}, kXmlEnd};
constexpr XmlDefElm kX3[] = {
    {"hybrid_package", 0}, {"paramsfo", 0}, {"change_info", 0}, {"change_info_01", 0}, kXmlEnd};
constexpr XmlDefElm kX4[] = {{"title", 1}, {"title_01", 1}, kXmlEnd};
constexpr const XmlDefElm* kVersionLevels[] = {kX0, kX1, kX2, kX3, kX4};
constexpr XmlDef kVersionDef = {kVersionLevels, 5};

// ---------------------------------------------------------------------------------------------
// Readers

struct Tally {
  // Totals over every read a reader does after its warm-up; Report divides them by the number of
  // reads.
  long events = 0;
  long bytes = 0;  // of the texts handed over
};

// Counts each event; only a value event adds to bytes, by the length of value->text, so member
// names add nothing.
int32_t OnJson(JsonParseInfo*, int32_t event, uint32_t, int32_t, const char*,
               const JsonValueElm* value, int32_t, void* user) {
  auto* t = static_cast<Tally*>(user);
  ++t->events;
  if (event == QUV_QON_JSON_EVENT_VALUE)
    t->bytes += long(std::char_traits<char>::length(value->text));
  return 0;
}

// A fresh parse state per document, fed piece by piece; it stops at the first piece
// quvQonJsonParse rejects.
bool QonJson(const JsonDef& def, const std::string& doc, Tally* t) {
  JsonParseInfo info;
  quvQonJsonParseInit(&info, &def, OnJson, t);
  for (size_t at = 0; at < doc.size(); at += kPiece) {
    const size_t n = doc.size() - at < kPiece ? doc.size() - at : kPiece;
    if (quvQonJsonParse(&info, doc.data() + at, int64_t(n)) != 0) return false;
  }
  return true;
}

// BaseReaderHandler sends every event this class doesn't override to Default, so each null,
// number, bool and bracket counts as one event.
struct RapidHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidHandler> {
  Tally* t;
  bool Default() { return ++t->events, true; }
  bool String(const char*, rapidjson::SizeType n, bool) {
    t->bytes += n;
    return Default();
  }
  // Keys go through String, so unlike OnJson both keys and string values add to bytes.
  bool Key(const char*, rapidjson::SizeType n, bool) { return String(nullptr, n, false); }
};

// RapidJSON takes the whole text at once; StringStream reads up to the terminating NUL that c_str
// supplies.
bool RapidJson(const std::string& doc, Tally* t) {
  RapidHandler h;
  h.t = t;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(doc.c_str());
  return !reader.Parse(stream, h).IsError();
}

int32_t OnXml(XmlParseInfo*, int32_t, uint32_t, int32_t, const char* text1, const char*,
              void* user) {
  auto* t = static_cast<Tally*>(user);
  ++t->events;
  if (text1 != nullptr) t->bytes += long(std::char_traits<char>::length(text1));
  return 0;
}

bool QonXml(const std::string& doc, Tally* t) {
  XmlParseInfo info;
  quvQonXmlParseInit(&info, &kVersionDef, OnXml, t);
  for (size_t at = 0; at < doc.size(); at += kPiece) {
    const size_t n = doc.size() - at < kPiece ? doc.size() - at : kPiece;
    if (quvQonXmlParse(&info, doc.data() + at, int64_t(n)) != 0) return false;
  }
  return true;
}

// atts is a NULL-terminated list of name and value pairs, so stepping by two counts one event per
// attribute; only the element's name adds to bytes.
void XMLCALL ExpatStart(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* t = static_cast<Tally*>(user);
  ++t->events;
  t->bytes += long(std::char_traits<char>::length(name));
  for (; *atts != nullptr; atts += 2) ++t->events;
}
void XMLCALL ExpatEnd(void* user, const XML_Char*) {
  ++static_cast<Tally*>(user)->events;
}
// expat may split one run of character data over several calls, so text adds bytes but no events.
void XMLCALL ExpatText(void* user, const XML_Char*, int n) {
  static_cast<Tally*>(user)->bytes += n;
}

// The one parser from main is reset per document; the reset clears its handlers, so they and the
// user data are set again each time.
bool Expat(XML_Parser p, const std::string& doc, Tally* t) {
  XML_ParserReset(p, "UTF-8");
  XML_SetUserData(p, t);
  XML_SetElementHandler(p, ExpatStart, ExpatEnd);
  XML_SetCharacterDataHandler(p, ExpatText);
  for (size_t at = 0; at < doc.size(); at += kPiece) {
    const size_t n = doc.size() - at < kPiece ? doc.size() - at : kPiece;
    // The last argument is true only when at + n reaches the end, the piece after which expat
    // finishes the document.
    if (XML_Parse(p, doc.data() + at, int(n), at + n == doc.size()) != XML_STATUS_OK) return false;
  }
  return true;
}

// Reads `doc` with each reader until about `total` bytes have passed through each, in slices of
// about a megabyte taken in turn (so that a busy machine slows both alike, and a slice is short
// enough to run undisturbed now and then), and prints each reader's rate in its fastest slice.
constexpr double kSliceBytes = 1 << 20;

template <typename Read>
struct Reader {
  const char* name;
  Read read;
  Tally tally;
  // Bytes per microsecond from Slice, which is the same number as 10^6 bytes per second.
  double best = 0;  // MB/s
};

template <typename Read>
void Check(Reader<Read>& r, const std::string& doc) {
  if (!r.read(doc, &r.tally)) {  // a warm-up, and a check that the reader accepts the document
    std::fprintf(stderr, "%s: parse failed\n", r.name);
    std::exit(1);
  }
  // Cleared so the tally holds only the timed reads that Report divides by.
  r.tally = {};
}

template <typename Read>
void Slice(Reader<Read>& r, const std::string& doc, long rounds) {
  // Rate is bytes read over microseconds; a slice too fast to measure counts as 1 µs rather than
  // dividing by zero. 874 reads of 1,200 bytes in 2,000 µs give 524.4.
  const int64_t start = platform::clock::MonotonicUs();
  for (long k = 0; k < rounds; ++k) r.read(doc, &r.tally);
  const int64_t us = platform::clock::MonotonicUs() - start;
  const double rate = double(doc.size()) * double(rounds) / double(us > 0 ? us : 1);
  if (rate > r.best) r.best = rate;
}

template <typename Read>
void Report(const Reader<Read>& r, const std::string& doc, long rounds) {
  std::printf("%s %.1f\n", r.name, r.best);
  std::fprintf(stderr, "%s: %ld bytes, %ld events and %ld text bytes per document\n", r.name,
               long(doc.size()), r.tally.events / rounds, r.tally.bytes / rounds);
}

template <typename ReadA, typename ReadB>
void Measure(const std::string& doc, double total, Reader<ReadA> a, Reader<ReadB> b) {
  Check(a, doc);
  Check(b, doc);
  // Reads per slice: 1 MiB over the document's size, plus one; a 1,200-byte text gives 873 + 1 =
  // 874 reads (1,048,800 bytes), and a text past 1 MiB gives 0 + 1 = 1.
  const long rounds = long(kSliceBytes / double(doc.size())) + 1;  // per slice
  // Slices needed to pass total bytes, plus one: with the default 200 MB and 874 reads of 1,200
  // bytes, 200e6 / 1,048,800 = 190.7, so 190 + 1 = 191.
  const long slices = long(total / (double(rounds) * double(doc.size()))) + 1;
  for (long k = 0; k < slices; ++k) {
    Slice(a, doc, rounds);
    Slice(b, doc, rounds);
  }
  Report(a, doc, rounds * slices);
  Report(b, doc, rounds * slices);
}

template <typename Read>
Reader<Read> Named(const char* name, Read read) {
  return {name, read, {}};
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in megabytes of 10^6 bytes; text atof cannot read gives 0, which, like a
  // negative value, ends in the usage message.
  const double total = (argc > 1 ? std::atof(argv[1]) : 200) * 1e6;
  if (total <= 0) {
    std::fprintf(stderr, "usage: %s [MB]\n", argv[0]);
    return 2;
  }
  const std::string token = TokenAnswer(1);
  const std::string user = UserInfo(7);
  const std::string large_json = LargeJson();
  const std::string version = VersionFile(1);
  const std::string large_xml = LargeXml();

  const struct {
    const char* qon;
    const char* peer;
    const JsonDef* def;
    const std::string* doc;
  } json[] = {
      {"qon_json_token", "rapidjson_reader_token", &kTokenDef, &token},
      {"qon_json_userinfo", "rapidjson_reader_userinfo", &kUserInfoDef, &user},
      {"qon_json_1MiB", "rapidjson_reader_1MiB", &kUsersDef, &large_json},
  };
  for (const auto& j : json) {
    const JsonDef* def = j.def;
    Measure(*j.doc, total,
            Named(j.qon, [def](const std::string& d, Tally* t) { return QonJson(*def, d, t); }),
            Named(j.peer, RapidJson));
  }

  // One expat parser serves every XML document, reset by Expat before each, and is freed once at
  // the end.
  XML_Parser p = XML_ParserCreate("UTF-8");
  const struct {
    const char* qon;
    const char* peer;
    const std::string* doc;
  } xml[] = {
      {"qon_xml_version_file", "expat_version_file", &version},
      {"qon_xml_1MiB", "expat_1MiB", &large_xml},
  };
  for (const auto& x : xml) {
    Measure(*x.doc, total, Named(x.qon, QonXml),
            Named(x.peer, [p](const std::string& d, Tally* t) { return Expat(p, d, t); }));
  }
  XML_ParserFree(p);
  return 0;
}
