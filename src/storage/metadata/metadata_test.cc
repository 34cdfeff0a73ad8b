/*
 * Unit tests for the Metadata key/value store, its KeyValueArray and KeyValue parts, the Value
 * type, the media-type field checks and JSON deserialisation. Most tests build a Metadata, call
 * setField, getValue, getField or deleteField, and compare the return codes, the stored bytes and
 * the captured log lines. LimitedMetadata swaps in an allocator that refuses blocks after a set
 * budget. This shows which allocation each failure message belongs to, and that a failed setField
 * leaves no field behind. The MetadataJson fixture keeps JSON values inside each test so that the
 * fixture can check every block is returned when the test ends.
 */
#include "storage/metadata/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/test_allocator.h"
#include "storage/metadata/metadata_result.h"
#include "storage/metadata/parser_double.h"
#include "storage/metadata/test_log.h"
#include "tests/support/log_capture.h"

namespace {

using quvMetadataReaderWriter::KeyValue;
using quvMetadataReaderWriter::KeyValueArray;
using quvMetadataReaderWriter::Metadata;
using quvMetadataReaderWriter::Value;
using quvmetadatatest::Keys;
using quvmetadatatest::Logged;
using quvmetadatatest::PrefixCount;
namespace mrw = quvMetadataReaderWriter;

// Short names for the store's result codes, so that expectations read as cases and not as
// constants.
constexpr int32_t kNoMemory = mrw::kMetadataErrNoMemory;
constexpr int32_t kInvalid = mrw::kMetadataErrInvalid;
constexpr int32_t kBusy = mrw::kMetadataErrBusy;
constexpr int32_t kNotInitialized = mrw::kMetadataErrNotInitialized;

// Builds the string from m_size bytes rather than stopping at a NUL, so embedded or padding NULs
// take part in comparisons.
std::string Text(const Value& v) {
  return std::string(v.m_string, v.m_size);
}

// A Metadata whose allocations can be refused: after `budget` more blocks, every request fails.
int g_budget = -1;
// A g_budget of -1 means no limit. A positive budget counts down once per granted block, and 0
// refuses every request from then on. For example, a budget of 2 grants two blocks and refuses the
// third.
void* Limited(size_t n) {
  if (g_budget == 0) return nullptr;
  if (g_budget > 0) --g_budget;
  return std::malloc(n);
}
class LimitedMetadata : public Metadata {
 public:
  // Every allocation the object makes goes through Limited, so g_budget decides which of its
  // allocations fails.
  LimitedMetadata() { m_alloc = &Limited; }
  // Restores the unlimited budget, so that a case which ends early does not starve the next
  // object's allocations.
  ~LimitedMetadata() override { g_budget = -1; }
};

TEST(MetadataModel, ArrayGrowsAtTheTenthAndTwentiethField) {
  struct Case {
    int fields;
    int32_t capacity;
  };
  // Each pair is a field count and the capacity expected after that many insertions. Capacity
  // starts at 10 and grows by 10 when an insertion fills the last free slot. So 9 fields leave
  // capacity 10, the 10th raises it to 20, and the 20th raises it to 30.
  const Case cases[] = {{1, 10}, {9, 10}, {10, 20}, {19, 20}, {20, 30}, {21, 30}};
  for (const Case& c : cases) {
    Metadata m;
    for (int i = 0; i < c.fields; ++i) {
      ASSERT_EQ(m.setField("k" + std::to_string(i), Value::Integer(i)), 0);
    }
    ASSERT_NE(m.keyValueArray, nullptr);
    EXPECT_EQ(m.keyValueArray->capacity(), c.capacity) << c.fields << " fields";
    EXPECT_EQ(Keys(m).size(), static_cast<size_t>(c.fields));
    Value v;
    // The newest field must still be found after the growth that its own insertion triggered.
    ASSERT_EQ(m.getValue("k" + std::to_string(c.fields - 1), v), 0);
    EXPECT_EQ(v.m_integer, c.fields - 1);
  }
}

// setField does not replace an existing key; it appends a second entry. getValue returns the
// earliest entry, and deleteField removes only that one, which uncovers the later "title".
TEST(MetadataModel, DuplicateKeysAppendAndTheFirstWins) {
  Metadata m;
  ASSERT_EQ(m.setField("title", Value::String("first", 5)), 0);
  ASSERT_EQ(m.setField("size", Value::Integer(7)), 0);
  ASSERT_EQ(m.setField("title", Value::String("second", 6)), 0);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"title", "size", "title"}));
  Value v;
  ASSERT_EQ(m.getValue("title", v), 0);
  EXPECT_EQ(Text(v), "first");
  ASSERT_EQ(m.deleteField("title"), 0);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"size", "title"}));
  ASSERT_EQ(m.getValue("title", v), 0);
  EXPECT_EQ(Text(v), "second");
  // Keys are whole byte strings: no prefix, case or trimming matches.
  for (const char* other : {"titl", "title ", "Title", "titles", ""}) {
    EXPECT_EQ(m.getValue(other, v), kInvalid) << other;
  }
  // The empty string is an ordinary key. It only fails to match above because no field had it yet.
  ASSERT_EQ(m.setField("", Value::Integer(1)), 0);
  EXPECT_EQ(m.getValue("", v), 0);
  // The key is six bytes with an embedded NUL, so it differs from "size" even though a C-string
  // comparison would stop at the NUL.
  EXPECT_EQ(m.getValue(std::string("size\0x", 6), v), kInvalid);
}

TEST(MetadataModel, LookupsOnFreshAndEmptiedObjects) {
  quvtest::LogCapture log;
  Metadata fresh;
  Value v;
  std::string key;
  bool last = false;
  // A Metadata that has never held a field has no array. All three calls report kNotInitialized,
  // each with its own log text.
  EXPECT_EQ(fresh.getValue("title", v), kNotInitialized);
  EXPECT_TRUE(Logged(log, "ERROR", "field has not been set yet.\n",
                     "virtual int32_t quvMetadataReaderWriter::Metadata::getValue(const "
                     "std::string &, quvMetadataReaderWriter::Value &) const"));
  EXPECT_EQ(fresh.getField(0, key, v, last), kNotInitialized);
  EXPECT_TRUE(Logged(log, "MSG", "Metadata contains no field.\n"));
  EXPECT_EQ(fresh.deleteField("title"), kNotInitialized);
  EXPECT_TRUE(Logged(log, "ERROR", "no filed has been set yet.\n"));

  Metadata emptied;
  ASSERT_EQ(emptied.setField("title", Value::Integer(1)), 0);
  ASSERT_EQ(emptied.setField("size", Value::Integer(2)), 0);
  ASSERT_EQ(emptied.deleteField("title"), 0);
  ASSERT_EQ(emptied.deleteField("size"), 0);
  log.Clear();
  // Once every field is deleted the array still exists, so lookups report kInvalid instead of
  // kNotInitialized, and they log nothing.
  EXPECT_EQ(emptied.getValue("title", v), kInvalid);
  EXPECT_EQ(PrefixCount(log), 0);

  last = false;
  // Index 0 of an emptied array is a null entry. getField refuses it but still sets `last`.
  EXPECT_EQ(emptied.getField(0, key, v, last), kInvalid);
  EXPECT_TRUE(last);
  EXPECT_TRUE(Logged(log, "MSG", "index(0) points NULL entry.\n"));
  // The one message without a line feed ends the text.
  EXPECT_TRUE(Logged(log, "ERROR", "no field has been registered."));
  // 29 is the length of "no field has been registered.", so the captured text must end with
  // exactly that message.
  EXPECT_EQ(log.Text().substr(log.Text().size() - 29), "no field has been registered.");

  log.Clear();
  EXPECT_EQ(emptied.deleteField("title"), kInvalid);
  EXPECT_TRUE(Logged(log, "ERROR", "field(key=title) is not exists in the array.\n"));
  EXPECT_TRUE(Logged(log, "ERROR", "KeyValueArray::release(title) returned 0x809d4002.\n"));
}

TEST(MetadataModel, GetFieldReportsTheLastField) {
  Metadata m;
  // setField without a Value stores an integer 0, and getField reports its m_size as 8.
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(m.setField(k), 0);
  std::string key;
  Value v;
  bool last = true;
  ASSERT_EQ(m.getField(1, key, v, last), 0);
  EXPECT_EQ(key, "b");
  EXPECT_FALSE(last);
  EXPECT_EQ(v.m_type, mrw::kValueInteger);
  EXPECT_EQ(v.m_size, 8u);
  EXPECT_EQ(v.m_integer, 0);
  ASSERT_EQ(m.getField(2, key, v, last), 0);
  EXPECT_TRUE(last);
  // Beyond the array: refused, `last` untouched.
  last = false;
  // Indexes outside 0..2, including negative ones, are refused before `last` is written.
  EXPECT_EQ(m.getField(10, key, v, last), kInvalid);
  EXPECT_EQ(m.getField(-1, key, v, last), kInvalid);
  EXPECT_FALSE(last);
}

TEST(MetadataModel, StringsAndBlobsAreStoredAsPrivateCopies) {
  struct Case {
    std::string text;
    uint32_t size;
    std::string stored;  // size + 1 bytes, the last a NUL
  };
  // Each case gives the source text, the size handed to setField, and the size + 1 bytes that must
  // be stored. The copy takes up to `size` bytes, stops at the first NUL, and fills the rest with
  // NULs. For example, "ab" with size 8 is stored as 'a', 'b' and seven NULs.
  const Case cases[] = {
      {"abcdef", 3, std::string("abc\0", 4)},
      {"ab", 8, std::string("ab\0\0\0\0\0\0\0", 9)},
      {std::string("ab\0cd", 5), 5, std::string("ab\0\0\0\0", 6)},  // the copy stops at a NUL
      {"", 0, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    std::vector<char> source(c.text.begin(), c.text.end());
    source.push_back('\0');
    Metadata m;
    ASSERT_EQ(m.setField("k", Value::String(source.data(), c.size)), 0);
    // Overwriting the source after setField proves that the stored string is a separate copy and
    // not a pointer into the caller's buffer.
    std::fill(source.begin(), source.end(), 'x');  // the stored copy does not borrow
    Value v;
    ASSERT_EQ(m.getValue("k", v), 0);
    EXPECT_EQ(v.m_type, mrw::kValueString);
    EXPECT_EQ(v.m_size, c.size);
    EXPECT_EQ(std::string(v.m_string, c.size + 1), c.stored) << c.text;
  }
  const unsigned char bytes[] = {0, 1, 2, 0, 255};
  Metadata m;
  ASSERT_EQ(m.setField("blob", Value::Blob(bytes, sizeof bytes)), 0);
  Value v;
  ASSERT_EQ(m.getValue("blob", v), 0);
  // A blob is copied byte for byte, NULs and 255 included, into a block of its own.
  EXPECT_NE(v.m_blob, static_cast<const void*>(bytes));
  EXPECT_EQ(std::memcmp(v.m_blob, bytes, sizeof bytes), 0);
  // A null blob of size 0 is accepted, whereas a null pointer with a non-zero size is refused
  // below.
  ASSERT_EQ(m.setField("empty", Value::Blob(nullptr, 0)), 0);
}

TEST(MetadataModel, InvalidValuesAreRefused) {
  quvtest::LogCapture log;
  struct Case {
    Value value;
    const char* message;
  };
  Value badType;
  badType.m_type = 4;
  Value negativeType;
  negativeType.m_type = -1;
  // Each rejected Value must produce its own reason, followed by the two messages that pass the
  // error up through allocateValue and KeyValue::allocate.
  const Case cases[] = {
      {badType, "m_type(4) is unknown.\n"},
      {negativeType, "m_type(-1) is unknown.\n"},
      // size + 1 would wrap to an empty block.
      {Value::String("x", UINT32_MAX), "m_size(4294967295) is invalid for m_type(2).\n"},
      {Value::String(nullptr, 4), "m_size(4) is invalid for m_type(2).\n"},
      {Value::Blob(nullptr, 4), "m_size(4) is invalid for m_type(3).\n"},
  };
  for (const Case& c : cases) {
    log.Clear();
    Metadata m;
    // A refused value stores nothing under the key, which the getValue at the end of the loop
    // confirms.
    EXPECT_EQ(m.setField("k", c.value), kInvalid) << c.message;
    EXPECT_TRUE(Logged(log, "ERROR", c.message)) << log.Text();
    EXPECT_TRUE(Logged(log, "ERROR", "allocateValue() returned 0x809d4002.\n"));
    EXPECT_TRUE(Logged(log, "ERROR", "KeyValue::allocate() returned 0x809d4002.\n"));
    Value v;
    EXPECT_EQ(m.getValue("k", v), kInvalid);
  }
}

TEST(MetadataModel, ShallowAssignmentKeepsThePayloadOfAnInvalidType) {
  quvtest::LogCapture log;
  Value target = Value::Integer(42);
  Value bad;
  bad.m_type = 9;
  bad.m_size = 3;
  bad.m_integer = 7;
  // Assigning a Value with an unknown type copies the type and size but keeps the target's old
  // payload, and logs the bad type.
  target = bad;
  EXPECT_EQ(target.m_type, 9);
  EXPECT_EQ(target.m_size, 3u);
  EXPECT_EQ(target.m_integer, 42);
  EXPECT_TRUE(Logged(log, "ERROR", "m_type(9) is wrong.\n"));
  const char* text = "abc";
  // Plain assignment copies the string pointer, unlike setField, which stores a private copy.
  target = Value::String(text, 3);
  EXPECT_EQ(target.m_string, text);  // the pointer, not the characters
}

TEST(MetadataModel, FailedAllocationsLeaveNoHalfBuiltField) {
  quvtest::LogCapture log;
  struct Case {
    int budget;  // blocks granted before the failure
    Value value;
    const char* message;
  };
  // Budget n grants n blocks, so each case fails at the (n+1)th allocation. The order is: the
  // array, one more block, the KeyValue, the three bytes of the key "ab" with its NUL, the Value,
  // and finally the payload. The payload is 4 bytes for the string "abc" (3 + NUL) and 3 bytes for
  // the blob.
  const Case cases[] = {
      {0, Value::Integer(1), "memory allocation(keyValueArray) failed.\n"},
      {1, Value::Integer(1), "memory allocation failed.\n"},
      {2, Value::Integer(1), "memory allocation failed(KeyValue).\n"},
      {3, Value::Integer(1), "memory allocation failed(string3).\n"},
      {4, Value::Integer(1), "memory allocation failed(Value).\n"},
      {5, Value::String("abc", 3), "memory allocation failed(4).\n"},
      {5, Value::Blob("abc", 3), "memory allocation failed(3).\n"},
  };
  for (const Case& c : cases) {
    log.Clear();
    LimitedMetadata m;
    g_budget = c.budget;
    EXPECT_EQ(m.setField("ab", c.value), kNoMemory) << c.message;
    EXPECT_TRUE(Logged(log, "ERROR", c.message)) << log.Text();
    g_budget = -1;
    // Whichever block failed, the object reports no fields afterwards.
    EXPECT_EQ(Keys(m).size(), 0u);
  }
}

TEST(MetadataModel, FailedGrowthKeepsTheFieldAndTheNextInsertionFindsNoSlot) {
  quvtest::LogCapture log;
  LimitedMetadata m;
  for (int i = 0; i < 9; ++i) ASSERT_EQ(m.setField("k" + std::to_string(i)), 0);
  // The three granted blocks cover the entry, key and value of the 10th field, so only the growth
  // to capacity 20 fails.
  g_budget = 3;  // entry, key and value of the 10th field; not the growth
  EXPECT_EQ(m.setField("tenth"), kNoMemory);
  EXPECT_TRUE(Logged(log, "ERROR", "memory allocation failed((KeyValue*)*20).\n"));
  EXPECT_TRUE(Logged(log, "ERROR", "keyValueArray->expand() returned 0x809d4001.\n"));
  g_budget = -1;
  Value v;
  // The 10th field stays stored although setField reported kNoMemory, and the capacity stays at
  // 10, so the array is now full.
  EXPECT_EQ(m.getValue("tenth", v), 0);
  EXPECT_EQ(m.keyValueArray->capacity(), 10);
  // With no free slot, the next insertion is refused as kBusy and is not stored.
  EXPECT_EQ(m.setField("eleventh"), kBusy);
  EXPECT_TRUE(Logged(log, "ERROR", "array is full.\n"));
  EXPECT_EQ(m.getValue("eleventh", v), kInvalid);
  // Deleting makes room again.
  ASSERT_EQ(m.deleteField("k0"), 0);
  // Deleting k0 frees a slot. This insertion fills the array again, and this time growth succeeds
  // and takes the capacity to 20.
  EXPECT_EQ(m.setField("eleventh"), 0);
  EXPECT_EQ(m.keyValueArray->capacity(), 20);
}

TEST(MetadataModel, KeyValueArrayOperationsOnTheirOwn) {
  int32_t error = -1;
  // The array and its entries are used directly here, with the standard allocator and deallocator
  // passed in explicitly.
  KeyValueArray* array = KeyValueArray::allocate(&std::malloc, &std::free, &error);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(error, 0);
  for (const char* k : {"a", "b", "c"}) {
    KeyValue* e = KeyValue::allocate(k, Value::Integer(k[0]), &std::malloc, &std::free, &error);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(array->set(e), 0);
  }
  // Releasing index 1 leaves a null gap. A second release of the same index is refused.
  EXPECT_EQ(array->release(1, &std::free), 0);
  EXPECT_EQ(array->release(1, &std::free), kInvalid);  // already empty
  std::string key;
  Value v;
  bool last = false;
  // Until the compaction, the scan by key stops at the gap.
  EXPECT_EQ(array->get("c", v), kInvalid);
  // shrink closes the gap, which moves "c" to index 1 as the last entry and makes it reachable by
  // key again.
  ASSERT_EQ(array->shrink(), 0);
  ASSERT_EQ(array->get("c", v), 0);
  EXPECT_EQ(v.m_integer, 'c');
  ASSERT_EQ(array->get(1, key, v, last), 0);
  EXPECT_EQ(key, "c");
  EXPECT_TRUE(last);
  // This overload builds an entry without a key or value, so the test attaches a Value of unknown
  // type 5 by hand to check that set() refuses it.
  KeyValue* bad = KeyValue::allocate(&std::malloc, &error);
  ASSERT_NE(bad, nullptr);
  Value invalid;
  invalid.m_type = 5;
  bad->value = static_cast<Value*>(std::malloc(sizeof(Value)));
  *bad->value = Value();
  bad->value->m_type = invalid.m_type;
  EXPECT_EQ(array->set(bad), kInvalid);
  bad->release(&std::free);
  array->release(&std::free);
}

int g_calls = 0;
// Returns a non-zero code so that iterateAllField stops after the first field.
int32_t StopAtOnce(const std::string&, const Value&, bool) {
  ++g_calls;
  return 0x1234;
}
std::string g_seen;
// Records each key, ending it with "." when the callback is told it is the last field and ","
// otherwise.
int32_t Collect(const std::string& key, const Value&, bool last) {
  g_seen += key + (last ? "." : ",");
  return 0;
}

TEST(MetadataModel, IterateAllField) {
  quvtest::LogCapture log;
  Metadata m;
  EXPECT_EQ(m.iterateAllField(&Collect), kNotInitialized);
  EXPECT_TRUE(Logged(log, "ERROR", "no value has been set yet.\n"));
  EXPECT_EQ(m.iterateAllField(nullptr), kInvalid);
  EXPECT_TRUE(Logged(log, "ERROR", "callback is NULL.\n"));
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(m.setField(k), 0);

  g_calls = 0;
  // A callback's non-zero code ends the loop early, but it is only logged; iterateAllField itself
  // still returns 0.
  EXPECT_EQ(m.iterateAllField(&StopAtOnce), 0);
  EXPECT_EQ(g_calls, 1);
  EXPECT_TRUE(
      Logged(log, "MSG", "callback returned 0x1234 and iterateAllField terminates loop.\n"));

  g_seen.clear();
  EXPECT_EQ(m.iterateAllField(&Collect), 0);
  EXPECT_EQ(g_seen, "a,b,c.");

  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(m.deleteField(k), 0);
  g_seen.clear();
  // Once every field is deleted the array still exists, so iteration succeeds without calling the
  // callback.
  EXPECT_EQ(m.iterateAllField(&Collect), 0);
  EXPECT_EQ(g_seen, "");
}

TEST(MetadataModel, SelectSubset) {
  quvtest::LogCapture log;
  struct Case {
    std::vector<std::string> subset;  // none: no field array at all
    bool subsetHasArray;
    std::vector<std::string> kept;
  };
  // With no array in the subset, every field is kept. Otherwise only keys that the subset also
  // holds are kept, in m's own order, so {"width","title"} keeps title then width.
  const Case cases[] = {
      {{}, false, {"title", "size", "width"}},
      {{"title"}, true, {"title"}},
      {{"width", "title"}, true, {"title", "width"}},
      {{"other"}, true, {}},
  };
  for (const Case& c : cases) {
    Metadata m;
    for (const char* k : {"title", "size", "width"}) ASSERT_EQ(m.setField(k), 0);
    Metadata subset;
    for (const std::string& k : c.subset) ASSERT_EQ(subset.setField(k), 0);
    ASSERT_EQ(c.subsetHasArray, subset.keyValueArray != nullptr);
    ASSERT_EQ(m._selectSubset(subset), 0);
    EXPECT_EQ(Keys(m), c.kept);
  }
  Metadata empty;
  Metadata subset;
  ASSERT_EQ(subset.setField("title"), 0);
  // Filtering a Metadata with no array is refused as kNotInitialized.
  EXPECT_EQ(empty._selectSubset(subset), kNotInitialized);
  EXPECT_TRUE(Logged(log, "ERROR", "field has not been set yet.\n"));
}

TEST(MetadataModel, FieldChecksSortKeysByMediaType) {
  struct Case {
    bool write;
    uint32_t mediaType;
    std::vector<std::string> keys;
    int32_t result;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    bool all;
  };
  // Each case gives read or write, a media type, the keys to check, the expected code, the
  // accepted and refused keys, and the all flag. Media types 0x10001 for reading and 0x20002 for
  // writing return kNotInitialized with "not implemented yet." and leave both outputs empty.
  const Case cases[] = {
      {false, 0x20001, {"title", "unknown_key"}, 0, {"title"}, {"unknown_key"}, false},
      {false, 0x20001, {"comment", "genre_type"}, 0, {"comment", "genre_type"}, {}, true},
      {false, 0x4000B, {"comment", "mpo_type"}, 0, {"mpo_type"}, {"comment"}, false},
      {false, 0x10001, {"title"}, kNotInitialized, {}, {}, true},
      {true, 0x20001, {"title", "width"}, 0, {"title"}, {"width"}, false},
      {true, 0x4000B, {"title", "size"}, 0, {}, {"title", "size"}, false},
      {true, 0x20002, {"title"}, kNotInitialized, {}, {}, true},
  };
  quvtest::LogCapture log;
  for (const Case& c : cases) {
    log.Clear();
    Metadata m;
    for (const std::string& k : c.keys) ASSERT_EQ(m.setField(k, Value::String("v", 1)), 0);
    Metadata accepted, refused;
    // The stale field must be gone afterwards, even in the unimplemented cases, so each check
    // replaces the accepted output instead of adding to it.
    ASSERT_EQ(accepted.setField("stale"), 0);
    bool all = false;
    int32_t rc = c.write ? m.checkWriteField(c.mediaType, accepted, refused, &all)
                         : m.checkReadField(c.mediaType, accepted, refused, &all);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(Keys(accepted), c.accepted);
    EXPECT_EQ(Keys(refused), c.refused);
    // The all flag is true when every key is accepted, and it is also set in the unimplemented
    // cases.
    EXPECT_EQ(all, c.all);
    if (c.result != 0) {
      EXPECT_TRUE(Logged(log, "MSG", "not implemented yet.\n"));
    }
    // Reading passes the keys alone; writing passes the values.
    Value v;
    if (!c.accepted.empty()) {
      ASSERT_EQ(accepted.getValue(c.accepted[0], v), 0);
      // Accepted keys of a read check carry setField's default integer value, while those of a
      // write check carry the caller's string value.
      EXPECT_EQ(v.m_type, c.write ? mrw::kValueString : mrw::kValueInteger);
    }
  }
  Metadata none, a, b;
  bool all = false;
  // Without any fields the check returns 0, logs "has no field.", and leaves the all flag as the
  // caller set it.
  EXPECT_EQ(none.checkReadField(0x20001, a, b, &all), 0);
  EXPECT_FALSE(all);  // untouched without fields
  EXPECT_TRUE(Logged(log, "MSG", "has no field.\n"));
}

TEST(MetadataModel, FieldCheckTables) {
  EXPECT_EQ(mrw::checkReadJpegField("orientation_type"), 1);
  EXPECT_EQ(mrw::checkReadJpegField("mpo_type"), 0);
  EXPECT_EQ(mrw::checkReadMP4Field("rep_image_size"), 1);
  EXPECT_EQ(mrw::checkReadMP4Field("comment"), 0);
  EXPECT_EQ(mrw::checkWriteJpegField("appli_content_id"), 1);
  EXPECT_EQ(mrw::checkWriteJpegField("width"), 0);
  EXPECT_EQ(mrw::checkWriteMP4Field("title"), 0);
  // The key tables match exact bytes, so "Title" is not taken for "title".
  EXPECT_EQ(mrw::checkReadJpegField("Title"), 0);
}

// JSON values live inside each test: the fixture checks that every block is back at its end.
class MetadataJson : public quvjsontest::JsonTest {
 protected:
  // ASSERT_EQ can only be used in a function returning void, so this helper returns nothing and
  // the failure aborts the calling test.
  static void Parse(quv::Json::Value& json, const std::string& text) {
    ASSERT_EQ(quv::Json::Parser::parse(json, text.data(), static_cast<unsigned>(text.size())), 0)
        << text;
  }
};

TEST_F(MetadataJson, DeserializeReadsHeaderAndFields) {
  quv::Json::Value json;
  // The fields cover string sizes that cut the text short, pad it, or match it. They also include
  // an integer at the uint64 limit, an integer given for a real, an unknown type, a numeric key
  // and a field with no key.
  Parse(json, R"({"parserId":7,"mimeType":131073,"mimeTypeFormatVersion":4294967298,
    "promoterFormatVersion":5,"field_list":[
      {"key":"title","type":2,"size":5,"data":"hello"},
      {"key":"short","type":2,"size":2,"data":"hello"},
      {"key":"padded","type":2,"size":4,"data":"hi"},
      {"key":"count","type":0,"data":-2},
      {"key":"big","type":0,"data":18446744073709551615},
      {"key":"ratio","type":1,"data":1.5},
      {"key":"asint","type":1,"data":2},
      {"key":"blob","type":3,"size":2,"data":"ab"},
      {"key":"odd","type":7,"data":1},
      {"key":12,"type":0,"data":1},
      {"type":0,"data":3}]})");
  Metadata m;
  ASSERT_EQ(m.setField("kept", Value::Integer(1)), 0);
  // Deserialize appends to the existing fields, which is why "kept" stays first.
  ASSERT_EQ(Metadata::Deserialize(json, m), 0);
  EXPECT_EQ(m.parserId, 7);
  EXPECT_EQ(m.mimeType, 0x20001);
  // 4294967298 is 2^32 + 2, and only its low 32 bits are kept.
  EXPECT_EQ(m.mimeTypeFormatVersion, 2u);  // low 32 bits
  EXPECT_EQ(m.promoterFormatVersion, 5u);
  // The type-7 field is dropped, the numeric key 12 becomes "12", and the field without a key is
  // stored as "null".
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"kept", "title", "short", "padded", "count", "big",
                                               "ratio", "asint", "12", "null"}));
  Value v;
  ASSERT_EQ(m.getValue("short", v), 0);
  // A size of 2 keeps "he" and ends it with a NUL. A size of 4 pads "hi" with NULs up to 4 + 1
  // bytes.
  EXPECT_EQ(std::string(v.m_string, 3), std::string("he\0", 3));
  ASSERT_EQ(m.getValue("padded", v), 0);
  EXPECT_EQ(std::string(v.m_string, 5), std::string("hi\0\0\0", 5));
  ASSERT_EQ(m.getValue("count", v), 0);
  EXPECT_EQ(v.m_integer, -2);
  ASSERT_EQ(m.getValue("big", v), 0);
  EXPECT_EQ(static_cast<uint64_t>(v.m_integer), UINT64_MAX);
  ASSERT_EQ(m.getValue("ratio", v), 0);
  EXPECT_EQ(v.m_real, 1.5);
  ASSERT_EQ(m.getValue("asint", v), 0);
  EXPECT_EQ(v.m_type, mrw::kValueReal);
  // A real field whose JSON data is the integer 2 stores 0.0, not 2.0.
  EXPECT_EQ(v.m_real, 0.0);
  ASSERT_EQ(m.getValue("null", v), 0);
  EXPECT_EQ(v.m_integer, 3);
}

TEST_F(MetadataJson, DeserializeOfMissingMembersAndOversizedStrings) {
  quvtest::LogCapture log;
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  // A field_list that is not an array adds nothing. A string with no size is stored empty. Size
  // 65538 with two bytes of data is accepted, 65539 is refused while the next field "t" is still
  // added, and sizes at or above 2^32 − 1 are refused.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"field_list":{"key":"a"}})", {}},
      {R"({"field_list":[{"key":"s","type":2}]})", {"s"}},
      {R"({"field_list":[{"key":"s","type":2,"size":65538,"data":"ab"}]})", {"s"}},
      {R"({"field_list":[{"key":"s","type":2,"size":65539,"data":"ab"},{"key":"t"}]})", {"t"}},
      {R"({"field_list":[{"key":"s","type":2,"size":4294967295,"data":"ab"}]})", {}},
      {R"({"field_list":[{"key":"s","type":2,"size":4294967298,"data":"ab"}]})", {}},
      // The type's low 32 bits count: 2, a string of the missing size 0.
      {R"({"field_list":[{"key":"s","type":4294967298,"data":"ab"}]})", {"s"}},
  };
  for (const Case& c : cases) {
    quv::Json::Value json;
    Parse(json, c.text);
    Metadata m;
    m.parserId = 9;
    ASSERT_EQ(Metadata::Deserialize(json, m), 0);
    // parserId is written on every call, so a JSON object without it resets the 9 to 0.
    EXPECT_EQ(m.parserId, 0) << c.text;  // always overwritten
    EXPECT_EQ(Keys(m), c.keys) << c.text;
  }
  EXPECT_TRUE(Logged(log, "ERROR", "size(65539) of field(key=s) exceeds its data(2).\n"));
}

TEST_F(MetadataJson, SerializeWritesNothing) {
  quv::Json::Value json;
  Parse(json, R"({"a":1})");
  Metadata m;
  ASSERT_EQ(m.setField("title"), 0);
  // Serialize returns success and leaves the existing JSON object unchanged.
  EXPECT_EQ(Metadata::Serialize(m, json), 0);
  EXPECT_EQ(quvjsontest::Text(json), R"({"a":1})");
}

TEST(MetadataModel, DumpValuePrintsFieldsAndHidesSecrets) {
  quvtest::LogCapture log;
  Metadata none;
  none.dumpValue();
  // A Metadata without an array prints nothing.
  EXPECT_EQ(log.Text(), "");
  Metadata m;
  ASSERT_EQ(m.setField("title", Value::String("Trip", 4)), 0);
  ASSERT_EQ(m.setField("size", Value::Integer(-1)), 0);
  ASSERT_EQ(m.setField("ratio", Value::Real(1.0 / 3)), 0);
  ASSERT_EQ(m.setField("big", Value::Real(1e20)), 0);
  ASSERT_EQ(m.setField("thumb", Value::Blob("xy", 2)), 0);
  for (const char* k :
       {"access_token", "oauth10_consumer_key", "refresh_token", "client_secret", "AccessToken"}) {
    ASSERT_EQ(m.setField(k, Value::String("s3cr3t", 6)), 0);
  }
  m.dumpValue();
  // The integer -1 is printed as an unsigned 64-bit number, reals in shortest %g form, and blobs
  // as "blob". Each of the listed token and secret keys, including the mixed-case AccessToken,
  // prints "(hidden)" in place of its value.
  EXPECT_EQ(log.Text(),
            "key=title, value=Trip \n"
            "key=size, value=18446744073709551615 \n"
            "key=ratio, value=0.333333 \n"
            "key=big, value=1e+20 \n"
            "key=thumb, value=blob \n"
            "key=access_token, value=(hidden) \n"
            "key=oauth10_consumer_key, value=(hidden) \n"
            "key=refresh_token, value=(hidden) \n"
            "key=client_secret, value=(hidden) \n"
            "key=AccessToken, value=(hidden) \n");
}

TEST(MetadataModel, ClearEmptiesAndKeepsTheHeader) {
  Metadata m;
  m.parserId = 3;
  ASSERT_EQ(m.setField("title"), 0);
  // clear frees the array and leaves the header fields such as parserId unchanged, and the object
  // accepts new fields afterwards.
  m.clear();
  EXPECT_EQ(m.keyValueArray, nullptr);
  EXPECT_EQ(m.parserId, 3);
  EXPECT_EQ(m.setField("title"), 0);
}

}  // namespace
