#include <limits>
#include <string>

#include "json/test_allocator.h"

namespace quvjsontest {
namespace {

using namespace quv::Json;

using ValueTest = JsonTest;

int Parse(Value& v, const std::string& text) {
  return Parser::parse(v, text.data(), static_cast<unsigned>(text.size()));
}

TEST_F(ValueTest, GettersReturnFallbacksOnMismatch) {
  Value u(18446744073709551615ull);
  Value i(-1);
  Value r(2.5);
  Value s("text");
  EXPECT_EQ(u.getInteger(), -1);  // the 64 bits unchanged
  EXPECT_EQ(i.getUInteger(), 18446744073709551615ull);
  EXPECT_EQ(r.getInteger(), 0);
  EXPECT_EQ(&r.getInteger(), &Value::s_nullinteger);
  EXPECT_EQ(&i.getString(), Value::s_nullstring);
  EXPECT_EQ(&s.getArray(), Value::s_nullarray);
  EXPECT_EQ(&s.getObject(), Value::s_nullobject);
  EXPECT_EQ(&s.getReal(), &Value::s_nullreal);
  EXPECT_EQ(&s.getBoolean(), &Value::s_nullbool);
  EXPECT_EQ(&s.getUInteger(), &Value::s_nulluinteger);
  EXPECT_EQ(s.getString(), S("text"));
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(s.referArray(), nullptr);
  EXPECT_NE(u.referInteger(), nullptr);
  EXPECT_EQ(r.referUInteger(), nullptr);
}

TEST_F(ValueTest, Truthiness) {
  struct Case {
    Value v;
    bool expected;
  } cases[] = {
      {Value(), false},        {Value(false), false}, {Value(true), true}, {Value(0), false},
      {Value(0u), false},      {Value(-3), true},     {Value(0.0), false}, {Value(-0.0), false},
      {Value(0.5), true},      {Value(""), false},    {Value("x"), true},  {Value(Array{}), true},
      {Value(Object{}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.getType());
    EXPECT_EQ(static_cast<bool>(c.v), c.expected);
  }
}

TEST_F(ValueTest, SetKeepsOrReplacesThePayload) {
  Value v("abc");
  v.set(kString);
  EXPECT_EQ(v.getString(), S("abc"));
  v.set(S("x"));
  EXPECT_EQ(v.getString(), S("x"));
  v.set(kArray);
  EXPECT_EQ(v.getType(), kArray);
  EXPECT_EQ(v.count(), 0u);
  v.set(7);
  EXPECT_EQ(v.getType(), kInteger);
  v.set(kUInteger);
  EXPECT_EQ(v.getUInteger(), 0u);
  v.clear();
  EXPECT_EQ(v.getType(), kNull);
  Value typed = kObject;  // a type, not the integer 7
  EXPECT_EQ(typed.getType(), kObject);
  Value number = 7;
  EXPECT_EQ(number.getType(), kInteger);
  Value text = "t";  // a string, not a boolean
  EXPECT_EQ(text.getType(), kString);
}

TEST_F(ValueTest, AccessNeverInserts) {
  Value v;
  ASSERT_EQ(Parse(v, "{\"b\":1,\"a\":2,\"c\":[10,20]}"), kResultOk);
  EXPECT_EQ(v[0u].getInteger(), 2);  // key order: a, b, c
  EXPECT_EQ(v[1].getInteger(), 1);
  EXPECT_EQ(v["c"][1].getUInteger(), 20u);
  EXPECT_EQ(v[S("c")].count(), 2u);
  EXPECT_EQ(v["missing"].getType(), kNull);
  EXPECT_EQ(v[7].getType(), kNull);
  EXPECT_EQ(v["a"]["x"].getType(), kNull);
  EXPECT_EQ(v["c"][2].getType(), kNull);
  EXPECT_EQ(v.count(), 3u);
  EXPECT_EQ(v["c"].count(), 2u);
  EXPECT_EQ(v.referValue(S("nope")), nullptr);
  // The members can be looked up by any kind of text.
  const Object& members = v.getObject();
  EXPECT_NE(members.find("a"), members.end());
  EXPECT_NE(members.find(std::string("c")), members.end());
  EXPECT_EQ(members.find(std::string_view("ab")), members.end());
  EXPECT_EQ(v.referValue(3), nullptr);
  // Lookups of a parsed tree fall back to the root's own null; of a loose copy to the shared one.
  EXPECT_EQ(v["missing"].getParent(), &v);
  Value copy(v);
  EXPECT_EQ(copy.getParent(), nullptr);
  EXPECT_EQ(&copy.getRoot(), &copy);
  EXPECT_EQ(copy["missing"].getParent(), nullptr);
  EXPECT_EQ(Text(copy), Text(v));
}

TEST_F(ValueTest, AssignmentFromInsideItsOwnTree) {
  Value v;
  ASSERT_EQ(Parse(v, "[[1,[2]],\"s\"]"), kResultOk);
  v = v[0];
  EXPECT_EQ(Text(v), "[1,[2]]");
  v.set(v[1].getArray());
  EXPECT_EQ(Text(v), "[2]");
  Value o;
  ASSERT_EQ(Parse(o, "{\"a\":{\"b\":{\"c\":1}}}"), kResultOk);
  o.set(o["a"].getObject());
  EXPECT_EQ(Text(o), "{\"b\":{\"c\":1}}");
}

TEST_F(ValueTest, SwapAndGrowthKeepParentLinks) {
  Value a, b;
  ASSERT_EQ(Parse(a, "[[1],{\"k\":[2]}]"), kResultOk);
  ASSERT_EQ(Parse(b, "{\"x\":[3]}"), kResultOk);
  a.swap(b);
  EXPECT_EQ(&a["x"][0].getRoot(), &a);
  EXPECT_EQ(&b[1]["k"].getRoot(), &b);
  // Growing the array moves its elements; their members follow.
  Array* arr = b.referArray();
  for (int i = 0; i < 100; ++i) arr->emplace_back(i);
  EXPECT_EQ(&b[1]["k"][0].getRoot(), &b);
  EXPECT_EQ(b[1]["k"].getParent(), &b[1]);
  // Erasing shifts the elements down by moving them; their members follow again.
  arr->erase(arr->begin());
  EXPECT_EQ(b[0]["k"].getParent(), &b[0]);
  EXPECT_EQ(&b[0]["k"][0].getRoot(), &b);
  // A move out of its own tree.
  b = std::move(*b.referValue(0u));
  EXPECT_EQ(Text(b), "{\"k\":[2]}");
}

// Answers a request for a string with a fixed text and refuses everything else with null.
struct Supplier {
  Value text{"supplied"};
  Value none;
  int calls = 0;
  const Value* lastParent = nullptr;
  static const Value& Call(ValueType type, const Value* parent, void* ud) {
    auto* s = static_cast<Supplier*>(ud);
    ++s->calls;
    s->lastParent = parent;
    return type == kString ? s->text : s->none;
  }
};

TEST_F(ValueTest, NullAccessCallback) {
  Value v;
  ASSERT_EQ(Parse(v, "{\"a\":null,\"n\":5}"), kResultOk);
  Supplier sup;
  ASSERT_EQ(v.setNullAccessCallBack(&Supplier::Call, &sup), kResultOk);
  EXPECT_EQ(v["a"].getString(), S("supplied"));
  EXPECT_EQ(sup.lastParent, &v);
  EXPECT_EQ(v["missing"].getString(), S("supplied"));  // the root's null, parent = the root
  EXPECT_EQ(sup.calls, 2);
  // Answered with null again: one call, then the fallback.
  EXPECT_EQ(&v["a"].getInteger(), &Value::s_nullinteger);
  EXPECT_EQ(sup.calls, 3);
  // A type mismatch on a non-null never asks.
  EXPECT_EQ(v["n"].getString(), S(""));
  EXPECT_EQ(sup.calls, 3);
  // Writing the tree makes it a root again, which clears the callback.
  Text(v);
  EXPECT_EQ(v["a"].getString(), S(""));
  EXPECT_EQ(sup.calls, 3);
}

TEST_F(ValueTest, NullAccessCallbackNeedsARootRecord) {
  Value plain;
  EXPECT_EQ(plain.setNullAccessCallBack(&Supplier::Call, nullptr), kResultNotRoot);
  Value tree;
  ASSERT_EQ(Parse(tree, "[[null]]"), kResultOk);
  Value& inner = *tree.referValue(0u);
  EXPECT_EQ(inner.setNullAccessCallBack(&Supplier::Call, nullptr), kResultNotRoot);
  Supplier sup;
  ASSERT_EQ(tree.setNullAccessCallBack(&Supplier::Call, &sup), kResultOk);
  EXPECT_EQ(tree[0][0].getString(), S("supplied"));
  EXPECT_EQ(sup.lastParent, &inner);
  Value copy(tree);
  EXPECT_EQ(copy.setNullAccessCallBack(&Supplier::Call, &sup), kResultNotRoot);
}

TEST_F(ValueTest, EveryBlockGoesThroughTheInstalledAllocator) {
  long before = alloc_.calls;
  {
    Value v;
    ASSERT_EQ(Parse(v,
                    "{\"a long key that does not fit inline\":[1,2,3,\"a long string value "
                    "that does not fit inline\"]}"),
              kResultOk);
    EXPECT_GT(alloc_.live, baseline_);
    EXPECT_EQ(alloc_.lastUserData, &alloc_);
  }
  EXPECT_GT(alloc_.calls, before);
  // TearDown checks that every block came back.
}

TEST_F(ValueTest, NoMemoryLeavesNoHalfMadeValues) {
  Value v("keep");
  alloc_.failAfter = 0;
  v.set(kArray);
  EXPECT_EQ(v.getType(), kNull);  // never an array without its list
  Value s(S("x"));
  EXPECT_EQ(s.getType(), kNull);
  Value r;
  r.setParent(nullptr);
  EXPECT_EQ(r.setNullAccessCallBack(&Supplier::Call, nullptr), kResultNotRoot);
  alloc_.failAfter = 1;  // the root record, but not its null
  r.setParent(nullptr);
  EXPECT_EQ(r.setNullAccessCallBack(&Supplier::Call, nullptr), kResultNotRoot);
  alloc_.failAfter = -1;
  r.setParent(nullptr);
  EXPECT_EQ(r.setNullAccessCallBack(&Supplier::Call, nullptr), kResultOk);
}

}  // namespace
}  // namespace quvjsontest
