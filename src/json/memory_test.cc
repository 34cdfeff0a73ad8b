// A full heap: whatever the point at which the heap runs out, parsing, writing and copying report
// it (or succeed), leave every value valid and give every block back.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "json/test_allocator.h"
#include "tests/support/temp_root.h"

namespace quvjsontest {
namespace {

using namespace quv::Json;

const std::string kCorpus = std::string(QUV_SOURCE_ROOT) + "/src/json/testdata/roundtrip";

// What the corpus lacks: duplicate keys (merged), keys out of order and with escapes, texts too
// long to live inside their string, a number token longer than the provider path keeps on the
// stack, a real out of the range of from_chars written with many digits, and escapes that
// come when a text has just filled its block.
const char kHard[] =
    "{\"z\":\"a text long enough to need a block of its own\\tand more\",\"k\":[1,2],\"a\\u00e9 "
    "escaped key that is long\":{\"y\":\"\\ud83d\\ude00\\n\\t tail after the escapes, then "
    "one more \\u20ac\",\"x\":[]},"
    "\"k\":[3,{\"m\":\"one\",\"m\":\"two and more text\"}],\"n\":"
    "1000000000000000000000000000000000000000000000000000000000000000000000000000000000,"
    "\"r\":1.00000000000000000000000000000000e999,\"s\":-1.5e-3}";

std::vector<std::string> Documents() {
  std::vector<std::string> docs;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    docs.push_back(ss.str());
  }
  docs.push_back(kHard);
  // An object large enough for the index over its keys, which come out of order and repeated.
  std::string unordered = "{";
  for (int i = 0; i < 60; ++i) {
    unordered +=
        (i != 0 ? ",\"m" : "\"m") + std::to_string(i * 17 % 40) + "\":[" + std::to_string(i) + "]";
  }
  docs.push_back(unordered + "}");
  return docs;
}

// The library's invariant: a value of a container type holds its container, all the way down.
bool Valid(Value& v) {
  switch (v.getType()) {
    case kString:
      return v.referString() != nullptr;
    case kArray:
      if (v.referArray() == nullptr) return false;
      for (Value& e : *v.referArray()) {
        if (!Valid(e)) return false;
      }
      return true;
    case kObject:
      if (v.referObject() == nullptr) return false;
      for (Member& m : *v.referObject()) {
        if (!Valid(m.second)) return false;
      }
      return true;
    default:
      return true;
  }
}

struct Feed {
  std::string text;
  size_t pos = 0;
  static int Provide(char& c, void* ud) {
    auto* f = static_cast<Feed*>(ud);
    if (f->pos < f->text.size()) c = f->text[f->pos++];
    return 0;
  }
};

class MemoryTest : public JsonTest {
 protected:
  void SetUp() override {
    JsonTest::SetUp();
    bytesBaseline_ = alloc_.bytes;  // the set-up blocks
  }

  using ParseForm = std::function<int(Value&)>;

  // The three entry points over one document.
  std::vector<std::pair<std::string, ParseForm>> Forms(const std::string& doc) {
    root_.WriteFile("/user/doc.json", doc);
    return {
        {"memory",
         [doc](Value& v) {
           return Parser::parse(v, doc.data(), static_cast<unsigned>(doc.size()));
         }},
        {"provider",
         [doc](Value& v) {
           Feed feed{doc};
           return Parser::parse(v, &Feed::Provide, &feed);
         }},
        {"file", [](Value& v) { return Parser::parse(v, "/user/doc.json"); }},
    };
  }

  // Parses with the heap limited by `limit`, which sets alloc_.failAfter, failOnly or budget.
  // Success must give the whole document; failure must be the parser's failure code with a
  // valid tree (which writes out as JSON that reads back). True when the parse succeeded.
  bool ParseLimited(const ParseForm& parse, const std::string& expected,
                    const std::function<void()>& limit) {
    bool ok;
    {
      Value v;
      limit();
      int r = parse(v);
      alloc_.failAfter = -1;
      alloc_.failOnly = -1;
      alloc_.failRun = 1;
      alloc_.budget = -1;
      ok = r == kResultOk;
      if (ok) {
        EXPECT_EQ(Text(v), expected);
      } else {
        EXPECT_EQ(r, kResultNoMemory);
        EXPECT_TRUE(Valid(v));
        std::string partial = Text(v);
        Value back;
        EXPECT_EQ(Parser::parse(back, partial.data(), static_cast<unsigned>(partial.size())),
                  kResultOk)
            << partial;
      }
    }
    EXPECT_EQ(alloc_.live, baseline_);
    EXPECT_EQ(alloc_.bytes, bytesBaseline_);
    return ok;
  }

  quvtest::TempRoot root_;
  long bytesBaseline_ = 0;
};

TEST_F(MemoryTest, ParseRunsOutAtEveryPoint) {
  for (const std::string& doc : Documents()) {
    for (const auto& [name, parse] : Forms(doc)) {
      SCOPED_TRACE(name + ": " + doc);
      std::string expected;
      long needed;
      {
        Value v;
        long before = alloc_.calls;
        ASSERT_EQ(parse(v), kResultOk);
        needed = alloc_.calls - before;
        expected = Text(v);
      }
      // The n-th block and every one after it are refused; with all of them granted the parse
      // succeeds. Then just the n-th block is refused, or the few from it (the containers try
      // a smaller block when the first is refused): a failure that the parser overlooked would
      // show as a success with a different text.
      for (long n = 0; n <= needed; ++n) {
        SCOPED_TRACE(n);
        bool ok = ParseLimited(parse, expected, [&] { alloc_.failAfter = n; });
        EXPECT_EQ(ok, n == needed);
        for (long run = 1; run <= 3; ++run) {
          SCOPED_TRACE(run);
          ParseLimited(parse, expected, [&] {
            alloc_.failOnly = n;
            alloc_.failRun = run;
          });
        }
      }
      // A heap of limited size refuses a large block and may still grant smaller ones after it:
      // budgets grow until the first that suffices.
      bool done = false;
      for (long budget = 0; !done; budget += 8) {
        SCOPED_TRACE(budget);
        ASSERT_LT(budget, 1 << 20);
        done = ParseLimited(parse, expected, [&] { alloc_.budget = bytesBaseline_ + budget; });
      }
    }
  }
}

TEST_F(MemoryTest, ParseIntoAFilledValueKeepsWhatWasThere) {
  const std::string first = "{\"a\":[1],\"b\":\"x\"}";
  const std::string more =
      "{\"a\":[2,3],\"c\":{\"d\":\"a long text that needs a block of its own\"},\"b\":\"yz\"}";
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    Value v;
    ASSERT_EQ(Parser::parse(v, first.data(), static_cast<unsigned>(first.size())), kResultOk);
    alloc_.failAfter = n;
    int r = Parser::parse(v, more.data(), static_cast<unsigned>(more.size()));
    alloc_.failAfter = -1;
    EXPECT_TRUE(Valid(v));
    EXPECT_EQ(v["a"][0].getUInteger(), 1u);
    EXPECT_EQ(v["b"].getString()[0], 'x');
    if (r == kResultOk) {
      EXPECT_EQ(Text(v),
                "{\"a\":[1,2,3],\"b\":\"xyz\",\"c\":{\"d\":\"a long text that needs a block of its "
                "own\"}}");
      break;
    }
    EXPECT_EQ(r, kResultNoMemory);
  }
}

TEST_F(MemoryTest, ATopValueWithoutItsRootRecordFailsTheParse) {
  Value v;
  alloc_.failAfter = 0;
  EXPECT_EQ(Parser::parse(v, "true", 4), kResultNoMemory);
  alloc_.failAfter = -1;
  EXPECT_TRUE(v.getBoolean());  // what was read stays
  EXPECT_FALSE(v.isRoot());
  EXPECT_EQ(Parser::parse(v, "true", 4), kResultOk);
  EXPECT_TRUE(v.isRoot());
}

// A tree whose text is several times the writer's local block, so the output grows a few times.
std::string BigDocument() {
  std::string doc = "[";
  for (int i = 0; i < 60; ++i) {
    if (i != 0) doc += ",";
    doc += kHard;
  }
  return doc + "]";
}

int Receive(String&, void* ud) {
  ++*static_cast<int*>(ud);
  return 0;
}

TEST_F(MemoryTest, SerializeRunsOutAtEveryAllocation) {
  std::string doc = BigDocument();
  Value v;
  ASSERT_EQ(Parser::parse(v, doc.data(), static_cast<unsigned>(doc.size())), kResultOk);
  const std::string expected = Text(v);
  ASSERT_GT(expected.size(), 4u * 4096);
  const long treeBlocks = alloc_.live;
  // The heap runs out for good, or refuses just one block.
  for (long* limit : {&alloc_.failAfter, &alloc_.failOnly}) {
    for (bool withReceiver : {false, true}) {
      for (long n = 0;; ++n) {
        SCOPED_TRACE(std::to_string(limit == &alloc_.failOnly) + " " +
                     std::to_string(withReceiver) + " " + std::to_string(n));
        int r;
        std::string written;
        {
          String out;
          int calls = 0;
          *limit = n;
          alloc_.failRun = 1;
          alloc_.failRun = 1;
          r = withReceiver ? v.serialize(out, &Receive, &calls) : v.serialize(out);
          *limit = -1;
          written.assign(out.data(), out.size());
        }
        EXPECT_EQ(alloc_.live, treeBlocks);
        if (r == kResultOk) {
          EXPECT_EQ(written, expected);
          break;
        }
        // The text written before the heap ran out stays, and it is the start of the whole text.
        EXPECT_EQ(r, kResultNoMemory);
        EXPECT_EQ(expected.compare(0, written.size(), written), 0);
        EXPECT_LT(written.size(), expected.size());
      }
    }
  }
}

TEST_F(MemoryTest, ToStringOnAFullHeapAppendsNothing) {
  const std::string full(15, '=');  // as much as a string holds without a block of its own
  struct Case {
    Value value;
    std::string before;
  } cases[] = {
      {Value("a text long enough to need a block of its own"), ""},
      {Value(-1234567), full},
      {Value(2.5), full},
      {Value(Array{}), full},
      {Value(Object{}), full},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value.getType());
    String out(c.before.data(), c.before.size());
    alloc_.failAfter = 0;
    c.value.toString(out);
    alloc_.failAfter = -1;
    EXPECT_EQ(std::string(out.data(), out.size()), c.before);
    // With memory the same call appends.
    c.value.toString(out);
    EXPECT_GT(out.size(), c.before.size());
  }
}

TEST_F(MemoryTest, CopiesRunOutAtEveryAllocation) {
  const std::string doc = kHard;
  Value source;
  ASSERT_EQ(Parser::parse(source, doc.data(), static_cast<unsigned>(doc.size())), kResultOk);
  const std::string expected = Text(source);
  const std::string kept = "\"a value that stays when the copy fails\"";
  // The heap runs out for good, or refuses just one block.
  for (long* limit : {&alloc_.failAfter, &alloc_.failOnly}) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::to_string(limit == &alloc_.failOnly) + " " + std::to_string(n));
      // The three copies ask for the same blocks in the same order.
      *limit = n;
      alloc_.failRun = 1;
      Value constructed(source);
      *limit = -1;
      Value assigned("a value that stays when the copy fails");
      *limit = n;
      alloc_.failRun = 1;
      assigned = source;
      *limit = -1;
      Value checked(true);
      *limit = n;
      alloc_.failRun = 1;
      bool ok = checked.assign(source);
      *limit = -1;
      // A copy is whole, or not made: the constructed one is then null, the others unchanged.
      EXPECT_EQ(Text(checked), ok ? expected : "true");
      if (ok) {
        EXPECT_EQ(Text(constructed), expected);
        EXPECT_EQ(Text(assigned), expected);
        break;
      }
      EXPECT_EQ(constructed.getType(), kNull);
      EXPECT_EQ(Text(assigned), kept);
    }
  }
  // From inside the target's own tree: the element is copied before the array is released.
  Value tree;
  const std::string nested = "[[1,\"a text long enough to need a block\"],2]";
  ASSERT_EQ(Parser::parse(tree, nested.data(), static_cast<unsigned>(nested.size())), kResultOk);
  const std::string whole = Text(tree);
  alloc_.failAfter = 1;
  EXPECT_FALSE(tree.assign(tree[0]));
  alloc_.failAfter = -1;
  EXPECT_EQ(Text(tree), whole);
  EXPECT_TRUE(tree.assign(tree[0]));
  EXPECT_EQ(Text(tree), "[1,\"a text long enough to need a block\"]");
}

TEST_F(MemoryTest, ContainersReportAFullHeap) {
  const std::string longText = "a text long enough to need a block of its own";
  String s("short");
  Array a{Value(1), Value(2)};  // room for exactly two
  Object o;
  for (const char* key : {"m", "p", "q", "r"}) ASSERT_NE(o.insert(key), nullptr);  // block full
  Value element("an element");
  Value moved("moved");
  alloc_.failAfter = 0;
  // String: a text that does not fit inside is refused whole.
  EXPECT_FALSE(s.append(longText));
  EXPECT_FALSE(s.assign(longText));
  EXPECT_FALSE(s.reserve(100));
  EXPECT_FALSE(s.resize(40));
  EXPECT_TRUE(s.append("+ten bytes"));  // still fits inside
  EXPECT_EQ(s, "short+ten bytes");
  EXPECT_FALSE(s.push_back('x'));
  EXPECT_EQ(s, "short+ten bytes");
  // Array: no element is added.
  EXPECT_EQ(a.push_back(Value(3)), nullptr);
  EXPECT_EQ(a.push_back(element), nullptr);
  EXPECT_EQ(a.emplace_back(), nullptr);
  EXPECT_EQ(a.insert(a.begin(), Value(0)), nullptr);
  EXPECT_FALSE(a.reserve(3));
  EXPECT_EQ(a.size(), 2u);
  Array copy;
  EXPECT_FALSE(copy.assign(a));
  EXPECT_TRUE(copy.empty());
  // The moved value is handed back when it cannot be stored.
  EXPECT_EQ(a.push_back(std::move(moved)), nullptr);
  EXPECT_EQ(moved.getString(), "moved");
  // Object: no member is added; an existing one is found without memory.
  EXPECT_EQ(o.insert("n"), nullptr);
  EXPECT_FALSE(o["n"] = Value(1));
  EXPECT_TRUE(o["m"] = Value(1));
  Object other;
  EXPECT_FALSE(other.assign(o));
  alloc_.failAfter = -1;
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.find("m")->second.getInteger(), 1);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(Text(element), "\"an element\"");
  Value whole(a);
  EXPECT_EQ(Text(whole), "[1,2]");
}

}  // namespace
}  // namespace quvjsontest
