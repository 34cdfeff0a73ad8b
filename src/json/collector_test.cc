// Objects of every size, with their keys in any order and repeated, parse into the same members:
// in byte-wise key order, duplicates merged (here: arrays extended in the order they came).
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "json/test_allocator.h"

namespace quvjsontest {
namespace {

using namespace quv::Json;

using CollectorTest = JsonTest;

// One member as it appears in the text: a key and the one number of its array.
struct Entry {
  std::string key;
  int number;
};

std::string ObjectText(const std::vector<Entry>& entries) {
  std::string text = "{";
  for (const Entry& e : entries) {
    if (text.size() > 1) text += ",";
    text += "\"" + e.key + "\":[" + std::to_string(e.number) + "]";
  }
  return text + "}";
}

// What the parse must give: keys in byte-wise order (std::string compares bytes unsigned), each
// array holding the numbers of its key in the order they came.
std::string Expected(const std::vector<Entry>& entries) {
  std::map<std::string, std::vector<int>> members;
  for (const Entry& e : entries) members[e.key].push_back(e.number);
  std::string text = "{";
  for (const auto& [key, numbers] : members) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":[";
    for (size_t i = 0; i < numbers.size(); ++i) {
      text += (i != 0 ? "," : "") + std::to_string(numbers[i]);
    }
    text += "]";
  }
  return text + "}";
}

enum class Order { kAscending, kDescending, kShuffled, kOneLate, kRepeated };

// Keys of different lengths, so that byte order differs from the order of their numbers
// ("k10" before "k9"), and the last one a prefix of none.
std::vector<Entry> Entries(int count, Order order, std::mt19937& rng) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"k" + std::to_string(i * 7), i});
  auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  std::sort(entries.begin(), entries.end(), byKey);
  switch (order) {
    case Order::kAscending:
      break;
    case Order::kDescending:
      std::reverse(entries.begin(), entries.end());
      break;
    case Order::kShuffled:
      std::shuffle(entries.begin(), entries.end(), rng);
      break;
    case Order::kOneLate:  // in order but for the first key, which comes last
      if (count > 1) std::rotate(entries.begin(), entries.begin() + 1, entries.end());
      break;
    case Order::kRepeated: {  // every key once more, some a third time, all shuffled
      size_t n = entries.size();
      for (size_t i = 0; i < n; ++i) {
        entries.push_back({entries[i].key, 1000 + static_cast<int>(i)});
        if (i % 3 == 0) entries.push_back({entries[i].key, 2000 + static_cast<int>(i)});
      }
      std::shuffle(entries.begin(), entries.end(), rng);
      break;
    }
  }
  return entries;
}

TEST_F(CollectorTest, AnyKeyOrderGivesTheMembersInKeyOrder) {
  std::mt19937 rng(11);
  const Order orders[] = {Order::kAscending, Order::kDescending, Order::kShuffled, Order::kOneLate,
                          Order::kRepeated};
  // Around the size up to which duplicates are found without the index, and well beyond.
  for (int count : {0, 1, 2, 15, 16, 17, 33, 300, 3000}) {
    for (Order order : orders) {
      SCOPED_TRACE(std::to_string(count) + " members, order " +
                   std::to_string(static_cast<int>(order)));
      std::vector<Entry> entries = Entries(count, order, rng);
      std::string text = ObjectText(entries);
      Value v;
      ASSERT_EQ(Parser::parse(v, text.data(), static_cast<unsigned>(text.size())), kResultOk);
      EXPECT_EQ(Text(v), Expected(entries));
      if (count > 0) {  // lookups find every key
        EXPECT_EQ(v[entries.back().key.c_str()].getType(), kArray);
      }
    }
  }
}

TEST_F(CollectorTest, ObjectsAtOneDepthEachGetTheirOwnMembers) {
  // The collector of a depth serves one object after the other, small and large, sorted or not.
  std::mt19937 rng(5);
  std::string text = "[", expected = "[";
  for (int count : {40, 3, 0, 20, 1}) {
    std::vector<Entry> entries = Entries(count, Order::kRepeated, rng);
    text += ObjectText(entries) + ",";
    expected += Expected(entries) + ",";
  }
  text += "{\"inner\":" + ObjectText(Entries(30, Order::kShuffled, rng)) + "}]";
  Value v;
  ASSERT_EQ(Parser::parse(v, text.data(), static_cast<unsigned>(text.size())), kResultOk);
  std::string written = Text(v);
  EXPECT_EQ(written.substr(0, expected.size()), expected);
  // The inner object, written back, reads back to the same text.
  Value again;
  ASSERT_EQ(Parser::parse(again, written.data(), static_cast<unsigned>(written.size())), kResultOk);
  EXPECT_EQ(Text(again), written);
}

}  // namespace
}  // namespace quvjsontest
