#include <gtest/gtest.h>

#include <string>

#include "qon/common/quv_qon_json_parse.h"
#include "qon/common/tokenizer_test_support.h"

namespace {

using quv::qon::testing::Events;
using quv::qon::testing::JsonEverySplit;
using quv::qon::testing::ParseJson;
using quv::qon::testing::Pieces;

constexpr int32_t kInvalid = int32_t(0x80550601);

constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
constexpr JsonDefElm kRoot[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};

// The token answer: two members at level 1.
constexpr JsonDefElm kTokenMembers[] = {
    {QUV_QON_JSON_DEF_MEMBER, "access_token", 0}, {QUV_QON_JSON_DEF_MEMBER, "expires_in", 0}, kEnd};
constexpr const JsonDefElm* kTokenLevels[] = {kRoot, kTokenMembers};
constexpr JsonDef kTokenDef = {kTokenLevels, 2};

// A general table: listed values, an entered object, an object and an array not entered.
constexpr JsonDefElm kMembers[] = {
    {QUV_QON_JSON_DEF_MEMBER, "name", 0},    {QUV_QON_JSON_DEF_MEMBER, "nums", 0},
    {QUV_QON_JSON_DEF_MEMBER, "data", 0},    {QUV_QON_JSON_DEF_MEMBER, "member_type", 0},
    {QUV_QON_JSON_DEF_MEMBER, "inner", 1},   {QUV_QON_JSON_DEF_MEMBER, "flag", 0},
    {QUV_QON_JSON_DEF_MEMBER, "nothing", 0}, kEnd};
constexpr JsonDefElm kInner[] = {
    {QUV_QON_JSON_DEF_MEMBER, "code", 0}, {QUV_QON_JSON_DEF_MEMBER, "list", 0}, kEnd};
constexpr JsonDefElm kElements[] = {
    {QUV_QON_JSON_DEF_MEMBER, "x", 0}, {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1}, kEnd};
constexpr JsonDefElm kElementMembers[] = {{QUV_QON_JSON_DEF_MEMBER, "v", 0}, kEnd};
constexpr const JsonDefElm* kLevels[] = {kRoot, kMembers, kInner, kElements, kElementMembers};
constexpr JsonDef kDef = {kLevels, 5};

Events Whole(const JsonDef& def, const std::string& doc) {
  return ParseJson(def, doc).events;
}

TEST(QonJsonParse, TokenAnswerGivesKeyAndValueEvents) {
  const Events expected = {
      "1 d0 e0 a-1",
      "5 d1 e0 a-1 k=access_token",
      "6 d1 e0 a-1 k=access_token t4 v=abc",
      "5 d1 e1 a-1 k=expires_in",
      "6 d1 e1 a-1 k=expires_in t3 v=3600",
      "2 d0 e0 a-1",
  };
  EXPECT_EQ(JsonEverySplit(kTokenDef, R"({"access_token":"abc","expires_in":3600})"), expected);
  EXPECT_EQ(
      JsonEverySplit(kTokenDef, " {\n  \"Access_Token\" : \"abc\",\t\"EXPIRES_IN\": 3600 }\n"),
      (Events{"1 d0 e0 a-1", "5 d1 e0 a-1 k=Access_Token", "6 d1 e0 a-1 k=Access_Token t4 v=abc",
              "5 d1 e1 a-1 k=EXPIRES_IN", "6 d1 e1 a-1 k=EXPIRES_IN t3 v=3600", "2 d0 e0 a-1"}));
  EXPECT_EQ(JsonEverySplit(kTokenDef, "{}"), (Events{"1 d0 e0 a-1", "2 d0 e0 a-1"}));
}

TEST(QonJsonParse, ArrayUnderAMemberThatIsNotEnteredReportsEachElement) {
  EXPECT_EQ(JsonEverySplit(kDef, R"({"nums":[1,-2.5e3, 3],"name":"n"})"),
            (Events{"1 d0 e0 a-1", "5 d1 e1 a-1 k=nums", "3 d1 e1 a-1", "6 d2 e1 a0 t3 v=1",
                    "6 d2 e1 a1 t3 v=-2.5e3", "6 d2 e1 a2 t3 v=3", "4 d1 e1 a-1",
                    "5 d1 e0 a-1 k=name", "6 d1 e0 a-1 k=name t4 v=n", "2 d0 e0 a-1"}));
}

TEST(QonJsonParse, LiteralsAreReportedWhereverAPieceEnds) {
  EXPECT_EQ(JsonEverySplit(kDef, R"({"flag":true,"name":false,"nothing":null,"nums":[true,null]})"),
            (Events{"1 d0 e0 a-1", "5 d1 e5 a-1 k=flag", "6 d1 e5 a-1 k=flag t1 v=",
                    "5 d1 e0 a-1 k=name", "6 d1 e0 a-1 k=name t2 v=", "5 d1 e6 a-1 k=nothing",
                    "6 d1 e6 a-1 k=nothing t0 v=", "5 d1 e1 a-1 k=nums", "3 d1 e1 a-1",
                    "6 d2 e1 a0 t1 v=", "6 d2 e1 a1 t0 v=", "4 d1 e1 a-1", "2 d0 e0 a-1"}));
  // "tr" and "ue" in two calls.
  EXPECT_EQ(
      ParseJson(kDef, R"({"flag":true})", Pieces{10}).events,
      (Events{"1 d0 e0 a-1", "5 d1 e5 a-1 k=flag", "6 d1 e5 a-1 k=flag t1 v=", "2 d0 e0 a-1"}));
  // Three letters make the literal; the fourth is not needed.
  EXPECT_EQ(Whole(kDef, R"({"flag":tru,"nothing":nul})"),
            (Events{"1 d0 e0 a-1", "5 d1 e5 a-1 k=flag", "6 d1 e5 a-1 k=flag t1 v=",
                    "5 d1 e6 a-1 k=nothing", "6 d1 e6 a-1 k=nothing t0 v=", "2 d0 e0 a-1"}));
  // Not a literal: no value, and the next member is still read.
  EXPECT_EQ(Whole(kDef, R"({"flag":tx,"name":"n"})"),
            (Events{"1 d0 e0 a-1", "5 d1 e5 a-1 k=flag", "5 d1 e0 a-1 k=name",
                    "6 d1 e0 a-1 k=name t4 v=n", "2 d0 e0 a-1"}));
}

TEST(QonJsonParse, EscapesAreDecodedAndInvalidOnesKeptAsWritten) {
  struct Case {
    const char* written;
    std::string reported;  // as the event line shows it
  };
  const Case cases[] = {
      {R"(a\"b)", "a\"b"},
      {R"(\u00e9\ud83d\ude00)", "\\xC3\\xA9\\xF0\\x9F\\x98\\x80"},
      {R"(\\ \/ \b\f\n\r\t)", "\\x5C / \\x08\\x0C\\x0A\\x0D\\x09"},
      {R"(\u20AC\u0041)", "\\xE2\\x82\\xACA"},
      {R"(\q)", "\\x5Cq"},
      {R"(\u12G4)", "\\x5Cu12G4"},
      {R"(\u0000x)", "\\x5Cu0000x"},
      {R"(\ude00x)", "\\x5Cude00x"},
      {R"(\ud83dx)", "\\x5Cud83dx"},
      {R"(\ud83d\u0041)", "\\x5Cud83dA"},
      {R"(\ud83d\ud83d\ude00)", "\\x5Cud83d\\xF0\\x9F\\x98\\x80"},
      {R"(\ud83d\n)", "\\x5Cud83d\\x0A"},
      {R"(\ud83d\"x)", "\\x5Cud83d\"x"},
      {R"(\ud83d\u12)", "\\x5Cud83d\\x5Cu12"},
      {R"(\u12)", "\\x5Cu12"},
      {"\xC3\xA9\xE2\x82", "\\xC3\\xA9\\xE2\\x82"},  // a cut character before the quote
      {"\xF0\x9F"
       "A",
       "\\xF0\\x9FA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string doc = std::string(R"({"name":")") + c.written + R"(","flag":1})";
    const Events events = JsonEverySplit(kDef, doc);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[2], "6 d1 e0 a-1 k=name t4 v=" + c.reported);
    EXPECT_EQ(events[4], "6 d1 e5 a-1 k=flag t3 v=1");
  }
  // A zero byte is kept, and ends the key for the table and the texts for the callback.
  EXPECT_EQ(JsonEverySplit(kDef, std::string("{\"name\0\0x\":\"x\",\"flag\":\"a\0b\"}", 28)),
            (Events{"1 d0 e0 a-1", "5 d1 e0 a-1 k=name", "6 d1 e0 a-1 k=name t4 v=x",
                    "5 d1 e5 a-1 k=flag", "6 d1 e5 a-1 k=flag t4 v=a", "2 d0 e0 a-1"}));
  // Escapes in keys are decoded before the table is consulted.
  EXPECT_EQ(Whole(kDef, R"({"n\u0061me":"x"})")[1], "5 d1 e0 a-1 k=name");
}

TEST(QonJsonParse, LongKeysStringsAndNumbersAreCutWhole) {
  const std::string key200(200, 'k');
  const std::string key126 = key200.substr(0, 126);
  JsonDefElm members[] = {
      {QUV_QON_JSON_DEF_MEMBER, key126.c_str(), 0}, {QUV_QON_JSON_DEF_MEMBER, "name", 0}, kEnd};
  const JsonDefElm* levels[] = {kRoot, members};
  const JsonDef def = {levels, 2};
  const std::string tail = R"(,"name":"after"})";
  Events events = JsonEverySplit(def, "{\"" + key200 + "\":\"v\"" + tail);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1], "5 d1 e0 a-1 k=" + key126);
  EXPECT_EQ(events[4], "6 d1 e1 a-1 k=name t4 v=after");

  // A 2,000-byte string keeps 1,534 bytes; the member after it is still seen.
  const std::string long_string(2000, 's');
  events = JsonEverySplit(kDef, "{\"name\":\"" + long_string + "\",\"flag\":2}");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2], "6 d1 e0 a-1 k=name t4 v=" + long_string.substr(0, 1534));
  EXPECT_EQ(events[4], "6 d1 e5 a-1 k=flag t3 v=2");

  // A character that would not fit whole ends the text before it; an escaped quote after the
  // cut does not end the string.
  events = Whole(kDef, "{\"name\":\"" + std::string(1533, 'a') + "\xC3\xA9\\\"}\",\"flag\":2}");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2], "6 d1 e0 a-1 k=name t4 v=" + std::string(1533, 'a'));
  EXPECT_EQ(events[4], "6 d1 e5 a-1 k=flag t3 v=2");
  events = Whole(kDef, "{\"name\":\"" + std::string(1531, 'a') + "\\ud83d\\ude00b\",\"flag\":2}");
  EXPECT_EQ(events[2], "6 d1 e0 a-1 k=name t4 v=" + std::string(1531, 'a'));
  events = Whole(kDef, "{\"name\":\"" + std::string(1533, 'a') + "\\u12\\\"\",\"flag\":2}");
  EXPECT_EQ(events[2], "6 d1 e0 a-1 k=name t4 v=" + std::string(1533, 'a'));
  EXPECT_EQ(events[4], "6 d1 e5 a-1 k=flag t3 v=2");

  // Numbers keep 1,535 characters.
  const std::string digits(2000, '7');
  events = JsonEverySplit(kDef, "{\"flag\":" + digits + ",\"name\":\"n\"}");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2], "6 d1 e5 a-1 k=flag t3 v=" + digits.substr(0, 1535));
}

TEST(QonJsonParse, WhatTheTableLeavesOutIsSkippedWhole) {
  // An unlisted string holding ",}]" and an unlisted object holding strings and brackets.
  EXPECT_EQ(
      JsonEverySplit(kDef, R"({"other":"a,}]\"{","deep":{"x":[{"}":"]"},"\\"]},"name":"n"})"),
      (Events{"1 d0 e0 a-1", "5 d1 e0 a-1 k=name", "6 d1 e0 a-1 k=name t4 v=n", "2 d0 e0 a-1"}));
  // A listed object that is not entered ends with its own event 2; members after it are seen.
  EXPECT_EQ(
      JsonEverySplit(kDef, R"({"data":{"a":{"b":"}"},"c":[1]},"member_type":"x"})"),
      (Events{"1 d0 e0 a-1", "5 d1 e2 a-1 k=data", "1 d1 e2 a-1", "2 d1 e2 a-1",
              "5 d1 e3 a-1 k=member_type", "6 d1 e3 a-1 k=member_type t4 v=x", "2 d0 e0 a-1"}));
  // An entered object, with an unlisted array and a listed one inside.
  EXPECT_EQ(JsonEverySplit(kDef, R"({"inner":{"skip":[[1],"]"],"code":7,"list":["a"]},"flag":0})"),
            (Events{"1 d0 e0 a-1", "5 d1 e4 a-1 k=inner", "1 d1 e4 a-1", "5 d2 e0 a-1 k=code",
                    "6 d2 e0 a-1 k=code t3 v=7", "5 d2 e1 a-1 k=list", "3 d2 e1 a-1",
                    "6 d3 e1 a0 t4 v=a", "4 d2 e1 a-1", "2 d1 e4 a-1", "5 d1 e5 a-1 k=flag",
                    "6 d1 e5 a-1 k=flag t3 v=0", "2 d0 e0 a-1"}));
}

TEST(QonJsonParse, ArrayElementsCountEveryElement) {
  // "nums" is entered at depth 1; its objects look for an element entry at level 2 (none), so
  // they are skipped, but they count.
  EXPECT_EQ(JsonEverySplit(kDef, R"({"nums":[1,{"a":"]"},[2],"s",null]})"),
            (Events{"1 d0 e0 a-1", "5 d1 e1 a-1 k=nums", "3 d1 e1 a-1", "6 d2 e1 a0 t3 v=1",
                    "6 d2 e1 a3 t4 v=s", "6 d2 e1 a4 t0 v=", "4 d1 e1 a-1", "2 d0 e0 a-1"}));
}

TEST(QonJsonParse, DeeperArraysAreEnteredThroughTheNextLevelsElementEntry) {
  // inner.list at depth 2: the element entry of level 3 (index 1, descend 1) admits objects whose
  // members level 4 lists.
  EXPECT_EQ(JsonEverySplit(kDef, R"({"inner":{"list":[{"v":1,"w":2},{"v":"z"}]}})"),
            (Events{"1 d0 e0 a-1", "5 d1 e4 a-1 k=inner", "1 d1 e4 a-1", "5 d2 e1 a-1 k=list",
                    "3 d2 e1 a-1", "1 d3 e1 a0", "5 d4 e0 a-1 k=v", "6 d4 e0 a-1 k=v t3 v=1",
                    "2 d3 e1 a-1", "1 d3 e1 a1", "5 d4 e0 a-1 k=v", "6 d4 e0 a-1 k=v t4 v=z",
                    "2 d3 e1 a-1", "4 d2 e1 a-1", "2 d1 e4 a-1", "2 d0 e0 a-1"}));
  // Without an element entry the array is skipped after its event 3, with no event 4.
  static constexpr JsonDefElm kOnlyMembers[] = {{QUV_QON_JSON_DEF_MEMBER, "list", 0}, kEnd};
  static constexpr const JsonDefElm* kNoElement[] = {kRoot, kMembers, kOnlyMembers,
                                                     kElementMembers};
  const JsonDef def = {kNoElement, 4};
  EXPECT_EQ(JsonEverySplit(def, R"({"inner":{"list":[1,"]"],"list":[]},"flag":1})"),
            (Events{"1 d0 e0 a-1", "5 d1 e4 a-1 k=inner", "1 d1 e4 a-1", "5 d2 e0 a-1 k=list",
                    "3 d2 e0 a-1", "5 d2 e0 a-1 k=list", "3 d2 e0 a-1", "2 d1 e4 a-1",
                    "5 d1 e5 a-1 k=flag", "6 d1 e5 a-1 k=flag t3 v=1", "2 d0 e0 a-1"}));
}

TEST(QonJsonParse, NestingStopsAtDepthFifteen) {
  // Twenty levels of "a", each listed and entered, then a member at level 1.
  static constexpr JsonDefElm kA[] = {{QUV_QON_JSON_DEF_MEMBER, "a", 1},
                                      {QUV_QON_JSON_DEF_MEMBER, "b", 0},
                                      {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1},
                                      kEnd};
  const JsonDefElm* levels[21] = {kRoot};
  for (int d = 1; d < 21; ++d) levels[d] = kA;
  const JsonDef def = {levels, 21};
  std::string doc = "{";
  for (int d = 0; d < 20; ++d) doc += "\"a\":{";
  doc += "\"b\":1";
  for (int d = 0; d < 20; ++d) doc += "}";
  doc += ",\"b\":2}";
  Events events = JsonEverySplit(def, doc);
  Events expected = {"1 d0 e0 a-1"};
  for (uint32_t d = 1; d <= 15; ++d) {
    expected.push_back("5 d" + std::to_string(d) + " e0 a-1 k=a");
    expected.push_back("1 d" + std::to_string(d) + " e0 a-1");
  }
  for (uint32_t d = 15; d >= 1; --d) expected.push_back("2 d" + std::to_string(d) + " e0 a-1");
  expected.insert(expected.end(), {"5 d1 e1 a-1 k=b", "6 d1 e1 a-1 k=b t3 v=2", "2 d0 e0 a-1"});
  EXPECT_EQ(events, expected);

  // Twenty nested arrays.
  doc = std::string(20, '[') + "7" + std::string(20, ']');
  events = JsonEverySplit(def, doc);
  ASSERT_FALSE(events.empty());
  int starts = 0;
  int ends = 0;
  for (const std::string& e : events) {
    starts += e[0] == '3';
    ends += e[0] == '4';
    EXPECT_EQ(e.find("d16"), std::string::npos) << e;
  }
  EXPECT_EQ(starts, 16);
  EXPECT_EQ(ends, 16);
  EXPECT_EQ(events.back(), "4 d0 e0 a0");
}

int32_t StopAtKey(JsonParseInfo*, int32_t event, uint32_t, int32_t, const char*,
                  const JsonValueElm*, int32_t, void* user) {
  ++*static_cast<int*>(user);
  return event == QUV_QON_JSON_EVENT_KEY ? -7 : 0;
}

TEST(QonJsonParse, NegativeCallbackResultEndsTheCallAtOnce) {
  JsonParseInfo info;
  int calls = 0;
  ASSERT_EQ(quvQonJsonParseInit(&info, &kTokenDef, StopAtKey, &calls), 0);
  const std::string doc = R"({"access_token":"abc","expires_in":1})";
  EXPECT_EQ(quvQonJsonParse(&info, doc.data(), int64_t(doc.size())), -7);
  EXPECT_EQ(calls, 2);  // object start, then the key that stopped it
}

TEST(QonJsonParse, RefusesANullContextAndIgnoresEmptyPieces) {
  EXPECT_EQ(quvQonJsonParseInit(nullptr, &kDef, nullptr, nullptr), kInvalid);
  JsonParseInfo info;
  ASSERT_EQ(quvQonJsonParseInit(&info, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(quvQonJsonParse(&info, "{\"a\":1}", 0), 0);
  EXPECT_EQ(quvQonJsonParse(&info, "{\"a\":1}", -1), 0);
  EXPECT_EQ(quvQonJsonParse(&info, "{\"a\":[1,{}],\"b\":\"c\"}", 20), 0);  // no table, no callback
  EXPECT_EQ(info.depth, 0u);
}

// Keys are looked up through the first two letters of the level's names: names that share
// them, equal names in other cases (the first entry wins), an empty name, one longer than any
// key; each key read twice, as the second time goes by the name's learnt length.
TEST(QonJsonParse, KeysFindTheFirstEqualNameAmongThoseThatBeginAlike) {
  static const std::string kLong(QUV_QON_JSON_KEY_MAX + 1, 'k');
  const JsonDefElm names[] = {{QUV_QON_JSON_DEF_MEMBER, "account_id", 0},
                              {QUV_QON_JSON_DEF_MEMBER, "accountId", 0},
                              {QUV_QON_JSON_DEF_MEMBER, "ACCOUNT_ID", 0},
                              {QUV_QON_JSON_DEF_MEMBER, "ac", 0},
                              {QUV_QON_JSON_DEF_MEMBER, "", 0},
                              {QUV_QON_JSON_DEF_MEMBER, "@x", 0},
                              {QUV_QON_JSON_DEF_MEMBER, kLong.c_str(), 0},
                              {QUV_QON_JSON_DEF_ELEMENT, nullptr, 0},
                              {QUV_QON_JSON_DEF_MEMBER, "a", 0},
                              kEnd};
  const JsonDefElm* levels[] = {kRoot, names};
  const JsonDef def = {levels, 2};
  std::string doc = "{";
  Events expected = {"1 d0 e0 a-1"};
  const struct {
    const char* key;
    int32_t entry;  // -1: not listed
  } keys[] = {{"accountid", 1},  {"Account_ID", 0},   {"ac", 3},   {"", 4},
              {"`x", -1},        {"@X", 5},           {"a", 8},    {"acc", -1},
              {"account_i", -1}, {"account_idd", -1}, {"kkk", -1}, {"accountID", 1}};
  int value = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : keys) {
      const std::string v = std::to_string(++value);
      doc += (value > 1 ? "," : "") + std::string("\"") + k.key + "\":" + v;
      if (k.entry < 0) continue;
      const std::string head = " d1 e" + std::to_string(k.entry) + " a-1 k=" + k.key;
      expected.push_back("5" + head);
      expected.push_back("6" + head + " t3 v=" + v);
    }
  }
  doc += ",\"" + kLong + "\":0}";
  expected.push_back("2 d0 e0 a-1");
  EXPECT_EQ(JsonEverySplit(def, doc), expected);
}

TEST(QonJsonParse, DefinitionCheckMatchesByRootKindAndKey) {
  struct Case {
    uint32_t depth;
    int32_t root;
    int32_t type;
    const char* key;
    int32_t matched;
    int32_t index;
    int32_t descend;
  };
  const Case cases[] = {
      {0, 1, 1, "anything", 1, 0, 1},  // the root entry, whatever the key
      {0, 0, 1, "anything", 0, -1, 0},
      {1, 0, 1, "INNER", 1, 4, 1},
      {1, 0, 1, "inne", 0, -1, 0},
      {1, 0, 2, "name", 0, -1, 0},  // an array level needs an element entry
      {3, 0, 2, "", 1, 1, 1},
      {3, 0, 1, "X", 1, 0, 0},
      {3, 1, 1, "x", 1, 1, 1},   // root flag: the first entry with a null key
      {5, 0, 1, "v", 0, -1, 0},  // beyond the table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " " + c.key);
    int32_t index = 99;
    int32_t descend = 99;
    EXPECT_EQ(_quvQonJsonParseDefCheck(&kDef, c.depth, c.root, c.type, c.key, &index, &descend),
              c.matched);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(descend, c.descend);
  }
}

}  // namespace
