// Round trips against python3's json module: it reads each document, and canon.py prints what our
// writer must print for it. Where our reader deliberately differs from python's, the difference is
// listed and checked on both sides.
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/test_allocator.h"
#include "tests/support/temp_root.h"

namespace quvjsontest {
namespace {

using namespace quv::Json;

const std::string kCanon = std::string(QUV_SOURCE_ROOT) + "/src/json/testdata/canon.py";
const std::string kCorpus = std::string(QUV_SOURCE_ROOT) + "/src/json/testdata/roundtrip";

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ErrorText(int result) {
  std::string text = "ERROR ";
  return text.append(std::to_string(result));
}

std::vector<std::string> SplitAnswers(const std::string& all) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
    parts.push_back(all.substr(start, nul - start));
  }
  return parts;
}

class RoundTripTest : public JsonTest {
 protected:
  // canon.py's answers for documents (one python run): each its text or "REJECT <reason>".
  std::vector<std::string> Python(const std::vector<std::string>& documents,
                                  const std::string& mode = "") {
    std::string command = "python3 " + kCanon + " " + mode;
    for (size_t i = 0; i < documents.size(); ++i) {
      std::string path = "/doc";
      path.append(std::to_string(i)).append(".json");
      root_.WriteFile(path, documents[i]);
      command.append(" ").append(root_.Path(path));
    }
    std::vector<std::string> answers = SplitAnswers(quvtest::Capture(command));
    EXPECT_EQ(answers.size(), documents.size());
    answers.resize(documents.size());
    return answers;
  }
  // Our parse of a document and the text written back ("ERROR <code>" on failure).
  std::string Ours(const std::string& document) {
    Value v;
    int r = Parser::parse(v, document.data(), static_cast<unsigned>(document.size()));
    if (r != kResultOk) return ErrorText(r);
    std::string text = Text(v);
    // Our own output reads back to itself.
    Value again;
    EXPECT_EQ(Parser::parse(again, text.data(), static_cast<unsigned>(text.size())), kResultOk);
    EXPECT_EQ(Text(again), text);
    return text;
  }

  quvtest::TempRoot root_;
};

TEST_F(RoundTripTest, CorpusAgreesWithPython) {
  std::vector<std::string> names, docs;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    names.push_back(entry.path().filename().string());
    docs.push_back(ReadHostFile(entry.path().string()));
  }
  ASSERT_GE(docs.size(), 5u);
  std::vector<std::string> python = Python(docs);
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(Ours(docs[i]), python[i]);
  }
}

TEST_F(RoundTripTest, GeneratedDocumentsAgreeWithPython) {
  std::string seeds;
  for (int seed = 1; seed <= 40; ++seed) seeds.append(" ").append(std::to_string(seed));
  std::vector<std::string> docs =
      SplitAnswers(quvtest::Capture("python3 " + kCanon + " --generate" + seeds));
  ASSERT_EQ(docs.size(), 40u);
  std::vector<std::string> python = Python(docs);
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i]);
    ASSERT_EQ(python[i].rfind("REJECT", 0), std::string::npos) << python[i];
    EXPECT_EQ(Ours(docs[i]), python[i]);
  }
}

// Strings of any bytes, most of them UTF-8 gone wrong (lead bytes, continuation bytes, the edges
// of every range, cut sequences), are written as python reads them with "replace".
TEST_F(RoundTripTest, AnyBytesWrittenAsPythonReplacesThem) {
  const unsigned char kBytes[] = {'a',  '"',  '\\', '/',  0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                  0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                  0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  std::mt19937 rng(1234);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (size_t n = rng() % 12; n > 0; --n) text.push_back(char(kBytes[rng() % sizeof kBytes]));
    texts.push_back(text);
  }
  std::vector<std::string> python = Python(texts, "--text");
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(texts[i]));
    Value v(S(texts[i]));
    EXPECT_EQ(Text(v), python[i]);
  }
}

struct Difference {
  std::string document;
  std::string python;
  std::string ours;
};

void CheckBothSides(const std::vector<Difference>& cases, const std::vector<std::string>& python,
                    const std::function<std::string(const std::string&)>& ours) {
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].document);
    EXPECT_EQ(python[i], cases[i].python);
    EXPECT_EQ(ours(cases[i].document), cases[i].ours);
  }
}

std::vector<std::string> Documents(const std::vector<Difference>& cases) {
  std::vector<std::string> docs;
  for (const auto& c : cases) docs.push_back(c.document);
  return docs;
}

// Where our reader and python's part ways on purpose.
TEST_F(RoundTripTest, DeliberateDifferences) {
  const std::string kSyntax = ErrorText(kResultSyntaxError);
  const std::vector<Difference> cases = {
      // Duplicate keys: python keeps the last, we merge into the first.
      {"{\"k\":\"a\",\"k\":\"b\"}", "{\"k\":\"b\"}", "{\"k\":\"ab\"}"},
      {"{\"k\":[1],\"k\":[2]}", "{\"k\":[2]}", "{\"k\":[1,2]}"},
      {"{\"k\":{\"a\":1},\"k\":{\"b\":2}}", "{\"k\":{\"b\":2}}", "{\"k\":{\"a\":1,\"b\":2}}"},
      // Leading zeros, a lone minus, and signs or letters inside a number are accepted.
      {"[007]", "REJECT JSONDecodeError", "[7]"},
      {"[-]", "REJECT JSONDecodeError", "[0]"},
      {"1-2", "REJECT JSONDecodeError", "1"},
      {"[1.]", "REJECT JSONDecodeError", "[1]"},
      // Only the first value is read; what follows it is never looked at.
      {"truex", "REJECT JSONDecodeError", "true"},
      {"{} {}", "REJECT JSONDecodeError", "{}"},
      // Lone surrogates are refused; python keeps them as they are.
      {"[\"\\ud800\"]", "[\"\xed\xa0\x80\"]", kSyntax},
      {"[\"\\udc00x\"]", "[\"\xed\xb0\x80x\"]", kSyntax},
      // Bytes are read as they come, UTF-8 or not; only 0xFF, the end marker, ends a string. The
      // writer writes each ill-formed piece as U+FFFD.
      {"[\"\xff\xfe\"]", "REJECT UnicodeDecodeError", kSyntax},
      {"[\"\x80\xc3\"]", "REJECT UnicodeDecodeError", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      // Python's extensions are not JSON.
      {"[NaN]", "[null]", kSyntax},
      {"[-Infinity]", "[null]", kSyntax},
  };
  CheckBothSides(cases, Python(Documents(cases)), [this](const std::string& d) { return Ours(d); });
}

// Our writer's conventions beside python's own json.dumps.
TEST_F(RoundTripTest, WriterConventionsBesidePythonDumps) {
  const std::vector<Difference> cases = {
      {"[1.5,2.0,1e-7,0.1]", "[1.5,2.0,1e-07,0.1]", "[1.500000,2,0,0.100000]"},
      {"[\"a/b\"]", "[\"a/b\"]", "[\"a\\/b\"]"},
      {"[\"\\u007f\"]", "[\"\x7f\"]", "[\"\\u007f\"]"},
      {"[\"\\u0001\"]", "[\"\\u0001\"]", "[\"\\u0001\"]"},
      {"[18446744073709551616]", "[18446744073709551616]", "[18446744073709551616]"},
      {"[1e20]", "[1e+20]", "[100000000000000000000]"},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}", "{\"a\":2,\"b\":1}"},
  };
  CheckBothSides(cases, Python(Documents(cases), "--dumps"),
                 [this](const std::string& d) { return Ours(d); });
}

}  // namespace
}  // namespace quvjsontest
