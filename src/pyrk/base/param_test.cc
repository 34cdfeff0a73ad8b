// The task parameter database: bytes on disk, chunk changes, the accessors' results and the
// order of a commit's steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_task_path.h"
#include "pyrk/base/param_test_support.h"
#include "tests/support/heap_held.h"
#include "tests/support/planted.h"
#include "tests/support/syscall_fault.h"

namespace {

using obr::ObrParamExtraction;
using obr::ObrParamFixedTransaction;
using obr::ObrParamTransaction;
using paramtest::Hex;

constexpr int32_t kNoEntry = int32_t(0x80020002u);
constexpr int32_t kIoError = int32_t(0x80020005u);

class ParamTest : public paramtest::ParamFixture {};

// The header word, then {key, capacity, length} and the data, little-endian, back to back.
TEST_F(ParamTest, CopiesAlternateWithTheFlag) {
  {
    ObrParamTransaction t(10);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(100, 1), 0);
    ASSERT_EQ(t.set(105, "ab"), 0);
    ASSERT_EQ(t.set(108, 0x0102030405060708ULL), 0);
    ASSERT_EQ(t.commit(), 0);
  }
  const std::string first =
      Hex("00000000"
          "64000000 04000000 04000000 01000000"
          "69000000 02000000 02000000 6162"
          "6c000000 08000000 08000000 0807060504030201");
  EXPECT_EQ(File(10, "d1.pdb"), first);
  EXPECT_TRUE(Exists(10, "f0.pdb"));
  EXPECT_EQ(File(10, "f0.pdb"), "");
  EXPECT_FALSE(Exists(10, "d0.pdb"));

  // The value outgrows its chunk: the old one is deleted in place, the new one appended.
  ASSERT_EQ(ObrParamTransaction::set(10, 105, "xyz"), 0);
  const std::string second =
      Hex("00000000"
          "64000000 04000000 04000000 01000000"
          "00000000 02000000 02000000 6162"
          "6c000000 08000000 08000000 0807060504030201"
          "69000000 03000000 03000000 78797a");
  EXPECT_EQ(File(10, "d0.pdb"), second);
  EXPECT_FALSE(Exists(10, "f0.pdb"));
  EXPECT_EQ(File(10, "d1.pdb"), first);  // the scratch copy of the next commit

  ASSERT_EQ(ObrParamTransaction::set(10, 100, 2), 0);
  EXPECT_TRUE(Exists(10, "f0.pdb"));
  int kind = 0;
  ASSERT_EQ(ObrParamExtraction::get(10, 100, kind), 0);
  EXPECT_EQ(kind, 2);

  // The flag removed by hand: "d0.pdb" is current again.
  Remove(10, "f0.pdb");
  ASSERT_EQ(ObrParamExtraction::get(10, 100, kind), 0);
  EXPECT_EQ(kind, 1);
  obr::obrstring title;
  ASSERT_EQ(ObrParamExtraction::get(10, 105, title), 0);
  EXPECT_EQ(title, "xyz");
}

TEST_F(ParamTest, ChunksKeepTheirCapacity) {
  struct Step {
    const char* value;
    std::string copy;  // the chunks after the header word
  } steps[] = {
      {"abcd", Hex("69000000 04000000 04000000 61626364")},
      // Shorter: same chunk, length 2, the old bytes after it left as they were.
      {"ab", Hex("69000000 04000000 02000000 61626364")},
      // Back up to the capacity: still the same chunk.
      {"wxyz", Hex("69000000 04000000 04000000 7778797a")},
      // Longer: deleted in place, an 18-byte chunk appended.
      {"abcdef", Hex("00000000 04000000 04000000 7778797a"
                     "69000000 06000000 06000000 616263646566")},
      // Empty: capacity kept, length 0.
      {"", Hex("00000000 04000000 04000000 7778797a"
               "69000000 06000000 00000000 616263646566")},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(ObrParamTransaction::set(1, 105, s.value), 0) << s.value;
    std::string current = File(1, Exists(1, "f0.pdb") ? "d1.pdb" : "d0.pdb");
    EXPECT_EQ(current, Hex("00000000") + s.copy) << s.value;
    obr::obrstring back = "untouched";
    ASSERT_EQ(ObrParamExtraction::get(1, 105, back), 0);
    EXPECT_EQ(back, s.value);
  }

  // A new empty value is a chunk of capacity 0.
  ASSERT_EQ(ObrParamTransaction::set(2, 106, ""), 0);
  EXPECT_EQ(File(2, "d1.pdb"), Hex("00000000 6a000000 00000000 00000000"));
  obr::ObrBuffer buffer;
  ASSERT_EQ(buffer.assign("x", 1), 0);
  ASSERT_EQ(ObrParamExtraction::get(2, 106, buffer), 0);
  EXPECT_TRUE(buffer.empty());
}

TEST_F(ParamTest, ValuesAndTheirWidths) {
  obr::obrvector<signed char> loci = {0, -1, 5, 127};
  obr::obrvector<QuvTesvinToDo> todo = {{7, 3, 0}, {0x1234, -2, 0}};
  {
    ObrParamTransaction t(3);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(117, -5), 0);
    ASSERT_EQ(t.set(500, 2u), 0);
    ASSERT_EQ(t.set(122, -2LL), 0);
    ASSERT_EQ(t.set(405, loci), 0);
    ASSERT_EQ(t.set(401, todo), 0);
    ASSERT_EQ(t.set(300, Hex("0102030405060708090a").data(), 10), 0);
    ASSERT_EQ(t.set(116, nullptr), obr::kObrErrInvalidArgument);
    ASSERT_EQ(t.commit(), 0);
  }
  EXPECT_NE(File(3, "d1.pdb").find(Hex("91010000 08000000 08000000 0700 03 00 3412 fe 00")),
            std::string::npos);

  ObrParamExtraction r(3);
  ASSERT_EQ(r.open(), 0);
  int user = 0;
  EXPECT_EQ(r.get(117, user), 0);
  EXPECT_EQ(user, -5);
  // A 4-byte value through the 8-byte getter fills the low half only.
  unsigned long long wide = 0xAAAAAAAABBBBBBBBULL;
  EXPECT_EQ(r.get(500, wide), 0);
  EXPECT_EQ(wide, 0xAAAAAAAA00000002ULL);
  long long signed_wide = 0;
  EXPECT_EQ(r.get(122, signed_wide), 0);
  EXPECT_EQ(signed_wide, -2);
  obr::obrvector<signed char> loci_back;
  EXPECT_EQ(r.get(405, loci_back), 0);
  EXPECT_EQ(loci_back, loci);
  obr::obrvector<QuvTesvinToDo> todo_back;
  EXPECT_EQ(r.get(401, todo_back), 0);
  ASSERT_EQ(todo_back.size(), 2u);
  EXPECT_EQ(todo_back[1].chunkId, 0x1234);
  EXPECT_EQ(todo_back[1].locus, -2);

  // 10 bytes into 8: refused, the buffer untouched.
  unsigned char eight[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(r.get(300, eight, sizeof eight), obr::kObrErrValueTooLong);
  EXPECT_EQ(eight[0], 9);
  EXPECT_EQ(r.get(300, wide), obr::kObrErrValueTooLong);
  // The bounded buffer form: nothing made for a value above the bound.
  obr::ObrBuffer bytes;
  EXPECT_EQ(r.get(300, bytes, 9), obr::kObrErrValueTooLong);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(r.get(300, bytes, 10), 0);
  EXPECT_EQ(bytes.size(), 10u);
  // 10 bytes as a to-do list: two entries, the remainder dropped.
  EXPECT_EQ(r.get(300, todo_back), 0);
  EXPECT_EQ(todo_back.size(), 2u);
  EXPECT_EQ(r.get(999, user), obr::kObrErrKeyAbsent);
  obr::obrstring text = "kept";
  EXPECT_EQ(r.get(999, text), obr::kObrErrKeyAbsent);
  EXPECT_EQ(text, "kept");
}

// A text or a list is filled straight from the open copy: with the rest of the heap held
// elsewhere, room for the copy and the value is all a read needs, never a third block.
TEST_F(ParamTest, ValuesAreReadStraightFromTheCopy) {
  constexpr unsigned kLength = 256 * 1024;
  {
    ASSERT_EQ(ObrParamTransaction::set(4, 5008, obr::obrstring(kLength, 'm')), 0);
    ASSERT_EQ(ObrParamTransaction::set(5, 405, obr::obrvector<signed char>(kLength, 3)), 0);
  }
  quvtest::HeapHeld held;
  held.LeaveOnly(2 * kLength + 64 * 1024);
  {
    obr::obrstring text;
    ASSERT_EQ(ObrParamExtraction::get(4, 5008, text), 0);
    EXPECT_TRUE(text == obr::obrstring(kLength, 'm'));
  }
  obr::obrvector<signed char> loci;
  ASSERT_EQ(ObrParamExtraction::get(5, 405, loci), 0);
  EXPECT_EQ(loci.size(), kLength);
  EXPECT_EQ(loci.back(), 3);
}

// Copies too short to hold a chunk: no keys, and a set lands at offset 4.
TEST_F(ParamTest, ShortCopiesHoldNoKeys) {
  const std::string tails[] = {"", "\x01", "\x01\x02", "\x01\x02\x03", "\x01\x02\x03\x04"};
  for (size_t n = 0; n < 5; ++n) {
    int task = 20 + int(n);
    root_.MakeDir(Folder(task));
    Write(task, "d0.pdb", tails[n]);
    int value = 7;
    EXPECT_EQ(ObrParamExtraction::get(task, 100, value), obr::kObrErrKeyAbsent) << n;
    EXPECT_EQ(value, 7);
    ASSERT_EQ(ObrParamTransaction::set(task, 100, 3), 0) << n;
    std::string head = tails[n] + std::string(4 - n, '\0');
    EXPECT_EQ(File(task, "d1.pdb"), head + Hex("64000000 04000000 04000000 03000000")) << n;
  }
}

TEST_F(ParamTest, CutChunksAreShortReads) {
  ASSERT_EQ(ObrParamTransaction::set(4, 100, 1), 0);
  ASSERT_EQ(ObrParamTransaction::set(4, 105, "abcdef"), 0);  // d0.pdb current
  std::string whole = File(4, "d0.pdb");
  struct Case {
    size_t cut;  // bytes removed from the end
    const char* what;
  } cases[] = {{1, "data cut"}, {6, "data gone"}, {10, "header cut"}};
  for (const Case& c : cases) {
    Write(4, "d0.pdb", whole.substr(0, whole.size() - c.cut));
    int kind = 0;
    // The key before the cut chunk is still found; one after it or absent is not.
    EXPECT_EQ(ObrParamExtraction::get(4, 100, kind), 0) << c.what;
    obr::obrstring title;
    EXPECT_EQ(ObrParamExtraction::get(4, 105, title), obr::kObrErrShortIo) << c.what;
    EXPECT_EQ(ObrParamExtraction::get(4, 999, kind), obr::kObrErrShortIo) << c.what;
    // A set would append after a chunk that does not end where the file does: refused, also
    // for a key found before the cut whose value outgrows its chunk.
    EXPECT_EQ(ObrParamTransaction::set(4, 999, 1), obr::kObrErrShortIo) << c.what;
    EXPECT_EQ(ObrParamTransaction::set(4, 100, 7ULL), obr::kObrErrShortIo) << c.what;
    EXPECT_EQ(ObrParamTransaction::set(4, 100, 7), 0) << c.what;  // in place: still found
    EXPECT_TRUE(Exists(4, "f0.pdb")) << c.what;
    Remove(4, "f0.pdb");
  }
}

// A damaged copy that holds a key twice: the first chunk wins, and a value that outgrows it
// replaces both, so that what was set is what is read.
TEST_F(ParamTest, RepeatedKey) {
  root_.MakeDir(Folder(30));
  Write(30, "d0.pdb",
        Hex("00000000 69000000 02000000 02000000 6162 69000000 04000000 04000000 7778797a"));
  obr::obrstring title;
  ASSERT_EQ(ObrParamExtraction::get(30, 105, title), 0);
  EXPECT_EQ(title, "ab");
  ASSERT_EQ(ObrParamTransaction::set(30, 105, "abc"), 0);
  ASSERT_EQ(ObrParamExtraction::get(30, 105, title), 0);
  EXPECT_EQ(title, "abc");
  EXPECT_EQ(File(30, "d1.pdb"), Hex("00000000 00000000 02000000 02000000 6162"
                                    "00000000 04000000 04000000 7778797a"
                                    "69000000 03000000 03000000 616263"));
}

TEST_F(ParamTest, MissingCurrentCopy) {
  // Neither copy: readers fail with the open error, a writer starts from the header word.
  root_.MakeDir(Folder(5));
  int kind = 7;
  EXPECT_EQ(ObrParamExtraction::get(5, 100, kind), kNoEntry);
  EXPECT_EQ(kind, 7);

  // The flag names a copy that is gone while the other is there (a scratch half written, or
  // removed from outside): a transaction refuses rather than take the other copy or start over.
  ASSERT_EQ(ObrParamTransaction::set(5, 100, 1), 0);  // d1.pdb, flag
  ASSERT_EQ(ObrParamTransaction::set(5, 100, 2), 0);  // d0.pdb, no flag
  Remove(5, "d0.pdb");
  std::string other = File(5, "d1.pdb");
  EXPECT_EQ(ObrParamExtraction::get(5, 100, kind), kNoEntry);
  ObrParamTransaction t(5);
  EXPECT_EQ(t.open(), obr::kObrErrShortIo);
  EXPECT_EQ(t.set(100, 3), obr::kObrErrShortIo);
  EXPECT_EQ(t.commit(), obr::kObrErrStoreNotOpen);
  EXPECT_EQ(File(5, "d1.pdb"), other);
  EXPECT_FALSE(Exists(5, "d0.pdb"));
  EXPECT_FALSE(Exists(5, "f0.pdb"));

  // A missing task folder is made by the first transaction, not by a reader.
  EXPECT_EQ(ObrParamExtraction::get(6, 100, kind), kNoEntry);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(Folder(6))));
  ASSERT_EQ(ObrParamTransaction::set(6, 100, 1), 0);
  EXPECT_TRUE(Exists(6, "d1.pdb"));
}

// Links planted at the copies and the task folder: a commit writes its scratch copy in place of a
// link, a link where the current copy should be is refused (0x8002003E)
// rather than read, and nothing is written through a link at the folder.
TEST_F(ParamTest, NoStoreFileIsReachedThroughALink) {
  quvtest::PlantedTargets outside;
  const std::string victim = outside.File("victim", "host bytes");
  outside.File("d1.pdb", "host copy");
  auto regular = [&](const char* name) {
    struct stat st {};
    return ::lstat(root_.Path(Folder(5) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  ASSERT_EQ(ObrParamTransaction::set(5, 100, 1), 0);  // d1.pdb, flag
  quvtest::PlantLink(root_.Path(Folder(5) + "/d0.pdb"), victim);
  ASSERT_EQ(ObrParamTransaction::set(5, 100, 2), 0);  // d0.pdb, no flag
  EXPECT_TRUE(regular("d0.pdb"));
  quvtest::PlantLink(root_.Path(Folder(5) + "/d1.pdb"), victim);
  ASSERT_EQ(ObrParamTransaction::set(5, 100, 3), 0);  // d1.pdb, flag
  EXPECT_TRUE(regular("d1.pdb"));
  EXPECT_TRUE(regular("f0.pdb"));
  int kind = 0;
  ASSERT_EQ(ObrParamExtraction::get(5, 100, kind), 0);
  EXPECT_EQ(kind, 3);

  quvtest::PlantLink(root_.Path(Folder(5) + "/d1.pdb"), victim);
  kind = 7;
  EXPECT_EQ(ObrParamExtraction::get(5, 100, kind), int32_t(0x8002003Eu));
  EXPECT_EQ(kind, 7);
  ObrParamTransaction t(5);
  EXPECT_LT(t.open(), 0);

  quvtest::PlantLink(root_.Path(Folder(6)), outside.dir());
  EXPECT_LT(ObrParamTransaction::set(6, 100, 1), 0);
  EXPECT_EQ(outside.Changes(), "");

  // A link at the task root: a missing task folder is made nowhere.
  std::filesystem::rename(root_.Path("/user/pyrk/task"), root_.Path("/user/pyrk/task.real"));
  quvtest::PlantLink(root_.Path("/user/pyrk/task"), outside.dir());
  EXPECT_LT(ObrParamTransaction::set(8, 100, 1), 0);
  EXPECT_EQ(outside.Changes(), "");
}

TEST_F(ParamTest, AccessorStates) {
  ASSERT_EQ(ObrParamTransaction::set(7, 100, 1), 0);
  std::string before = File(7, "d1.pdb");
  {
    // Not committed: nothing changes.
    ObrParamTransaction t(7);
    ASSERT_EQ(t.open(), 0);
    EXPECT_EQ(t.getLastError(), 0);
    ASSERT_EQ(t.set(100, 9), 0);
  }
  EXPECT_EQ(File(7, "d1.pdb"), before);
  EXPECT_TRUE(Exists(7, "f0.pdb"));
  EXPECT_FALSE(Exists(7, "d0.pdb"));
  {
    ObrParamTransaction t(7);
    EXPECT_EQ(t.getLastError(), obr::kObrErrStoreNotOpen);
    EXPECT_EQ(t.set(100, 9), obr::kObrErrShortIo);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(100, 9), 0);
    ASSERT_EQ(t.commit(), 0);
    // Twice: refused, the copies not switched back.
    EXPECT_EQ(t.commit(), obr::kObrErrStoreNotOpen);
    EXPECT_EQ(t.getLastError(), obr::kObrErrStoreNotOpen);
  }
  EXPECT_FALSE(Exists(7, "f0.pdb"));
  int kind = 0;
  ASSERT_EQ(ObrParamExtraction::get(7, 100, kind), 0);
  EXPECT_EQ(kind, 9);

  // A reader closed twice; a reader whose open failed.
  ObrParamExtraction r(7);
  ASSERT_EQ(r.open(), 0);
  EXPECT_EQ(r.close(), 0);
  EXPECT_EQ(r.close(), obr::kObrErrStoreNotOpen);
  EXPECT_EQ(r.get(100, kind), obr::kObrErrShortIo);
  ObrParamExtraction missing(99);
  EXPECT_EQ(missing.open(), kNoEntry);
  EXPECT_EQ(missing.getLastError(), kNoEntry);
  EXPECT_EQ(missing.close(), obr::kObrErrStoreNotOpen);
}

// The lock registry lives between the service's start and stop, and needs the service heap.
TEST_F(ParamTest, RegistryLifetime) {
  ASSERT_EQ(ObrParamTransaction::set(7, 100, 1), 0);
  obr::ObrParamBase::term();
  {
    ObrParamExtraction r(7);
    EXPECT_EQ(r.open(), obr::kObrErrNotStarted);
    ObrParamTransaction t(7);
    EXPECT_EQ(t.open(), obr::kObrErrNotStarted);
  }
  obr::ObrHeap::term();
  EXPECT_EQ(obr::ObrParamBase::init(false), obr::kObrErrNoHeap);
  ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  ASSERT_EQ(obr::ObrParamBase::init(false), 0);
  EXPECT_EQ(obr::ObrParamBase::init(false), 0);  // a second start changes nothing
  int kind = 0;
  ASSERT_EQ(ObrParamExtraction::get(7, 100, kind), 0);
  EXPECT_EQ(kind, 1);
}

TEST_F(ParamTest, OneShotForms) {
  ASSERT_EQ(ObrParamTransaction::set(8, 128, true), 0);
  ASSERT_EQ(ObrParamTransaction::set(8, 130, 2), 0);  // a word that is not 1
  ASSERT_EQ(ObrParamTransaction::set(8, 108, 5ULL), 0);
  // A bool is the word 1.
  std::string current = File(8, Exists(8, "f0.pdb") ? "d1.pdb" : "d0.pdb");
  EXPECT_NE(current.find(Hex("80000000 04000000 04000000 01000000")), std::string::npos);

  struct Case {
    obr::ObrParamKey key;
    bool dflt;
    int rc;
    bool value;
  } flags[] = {
      {128, false, 0, true},
      {130, true, 0, false},  // 2 reads false
      {411, true, 0, true},   // absent: the default
      {411, false, 0, false},
  };
  for (const Case& c : flags) {
    bool value = !c.value;
    EXPECT_EQ(ObrParamExtraction::get(8, c.key, value, c.dflt), c.rc) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  bool flag = true;
  EXPECT_EQ(ObrParamExtraction::get(8, 411, flag), obr::kObrErrKeyAbsent);
  EXPECT_TRUE(flag);

  unsigned long long priority = 0;
  EXPECT_EQ(ObrParamExtraction::get(8, 108, priority, 77ULL), 0);
  EXPECT_EQ(priority, 5u);
  EXPECT_EQ(ObrParamExtraction::get(8, 122, priority, 77ULL), 0);
  EXPECT_EQ(priority, 77u);

  // Without a database the open failure comes back and no default is given.
  priority = 1;
  flag = false;
  EXPECT_EQ(ObrParamExtraction::get(55, 122, priority, 77ULL), kNoEntry);
  EXPECT_EQ(ObrParamExtraction::get(55, 411, flag, true), kNoEntry);
  EXPECT_EQ(priority, 1u);
  EXPECT_FALSE(flag);

  // A failed set commits nothing.
  ASSERT_EQ(ObrParamTransaction::set(8, 105, "title"), 0);
  bool had_flag = Exists(8, "f0.pdb");
  EXPECT_EQ(ObrParamTransaction::set(8, 105, static_cast<const char*>(nullptr)),
            obr::kObrErrInvalidArgument);
  EXPECT_EQ(Exists(8, "f0.pdb"), had_flag);
}

TEST_F(ParamTest, FixedTransactionWritesInPlace) {
  {
    ObrParamTransaction t(9);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(105, "abcd"), 0);
    ASSERT_EQ(t.set(105, "ab"), 0);  // capacity 4, length 2
    ASSERT_EQ(t.set(122, 1ULL), 0);
    ASSERT_EQ(t.commit(), 0);
  }
  {
    ObrParamFixedTransaction f(9);
    EXPECT_EQ(f.commit(), obr::kObrErrStoreNotOpen);
    ASSERT_EQ(f.open(), 0);
    EXPECT_EQ(f.set(999, "wxyz", 4), obr::kObrErrKeyAbsent);
    EXPECT_EQ(f.set(105, "wx", 2), obr::kObrErrSizeMismatch);
    ASSERT_EQ(f.set(105, "wxyz", 4), 0);
    ASSERT_EQ(f.commit(), 0);
  }
  // In the current copy, the flag untouched, the stored length still 2.
  EXPECT_TRUE(Exists(9, "f0.pdb"));
  EXPECT_FALSE(Exists(9, "d0.pdb"));
  EXPECT_NE(File(9, "d1.pdb").find(Hex("69000000 04000000 02000000 7778797a")), std::string::npos);
  unsigned long long done = 9;
  ASSERT_EQ(ObrParamFixedTransaction::set(9, 122, &done, 8), 0);
  ASSERT_EQ(ObrParamExtraction::get(9, 122, done), 0);
  EXPECT_EQ(done, 9u);
  EXPECT_EQ(ObrParamFixedTransaction::set(77, 122, &done, 8), kNoEntry);
}

// Writing in place goes through the durable steps too: the current copy is synced and closed at
// the commit, and also when the writer is dropped without one.
TEST_F(ParamTest, FixedTransactionSyncsAtClose) {
  using platform::durable::Call;
  using platform::durable::Step;
  ASSERT_EQ(ObrParamTransaction::set(12, 122, 1ULL), 0);
  const std::string current = Folder(12) + (Exists(12, "f0.pdb") ? "/d1.pdb" : "/d0.pdb");
  unsigned long long value = 5;
  platform::durable::StartLog();
  {
    ObrParamFixedTransaction f(12);
    ASSERT_EQ(f.open(), 0);
    ASSERT_EQ(f.set(122, &value, 8), 0);
    ASSERT_EQ(f.commit(), 0);
  }
  {
    ObrParamFixedTransaction dropped(12);
    ASSERT_EQ(dropped.open(), 0);
    ++value;
    ASSERT_EQ(dropped.set(122, &value, 8), 0);
  }
  std::vector<Call> calls = platform::durable::StopLog();
  EXPECT_EQ(calls, (std::vector<Call>{{Step::kSyncFile, current, 0},
                                      {Step::kClose, current, 0},
                                      {Step::kSyncFile, current, 0},
                                      {Step::kClose, current, 0}}));
  ASSERT_EQ(ObrParamExtraction::get(12, 122, value), 0);
  EXPECT_EQ(value, 6u);
}

// Fsync the scratch copy, close it, change the flag, sync the folder; a scratch copy that did
// not exist has its entry synced first, and the first copy of a folder syncs the task root too.
TEST_F(ParamTest, CommitStepsInOrder) {
  using platform::durable::Call;
  using platform::durable::Step;
  const std::string dir = Folder(11);
  struct Round {
    int value;
    std::vector<Call> calls;
  } rounds[] = {
      {1,
       {{Step::kSyncFile, dir + "/d1.pdb", 0},
        {Step::kClose, dir + "/d1.pdb", 0},
        {Step::kSyncDir, dir, 0},
        {Step::kCreate, dir + "/f0.pdb", 0},
        {Step::kSyncDir, dir, 0},
        {Step::kSyncDir, "/user/pyrk/task", 0}}},
      {2,
       {{Step::kSyncFile, dir + "/d0.pdb", 0},
        {Step::kClose, dir + "/d0.pdb", 0},
        {Step::kSyncDir, dir, 0},
        {Step::kUnlink, dir + "/f0.pdb", 0},
        {Step::kSyncDir, dir, 0}}},
      {3,
       {{Step::kSyncFile, dir + "/d1.pdb", 0},
        {Step::kClose, dir + "/d1.pdb", 0},
        {Step::kCreate, dir + "/f0.pdb", 0},
        {Step::kSyncDir, dir, 0}}},
  };
  for (const Round& r : rounds) {
    platform::durable::StartLog();
    ASSERT_EQ(ObrParamTransaction::set(11, 101, r.value), 0);
    EXPECT_EQ(platform::durable::StopLog(), r.calls) << r.value;
  }
  // A reader takes no step; an uncommitted writer neither.
  platform::durable::StartLog();
  int state = 0;
  ASSERT_EQ(ObrParamExtraction::get(11, 101, state), 0);
  {
    ObrParamTransaction t(11);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(101, 4), 0);
  }
  EXPECT_TRUE(platform::durable::StopLog().empty());
}

// A writer in place changes the current copy itself: its commit syncs that copy and closes it,
// and creates or removes no flag. A writer that is never committed syncs at its end all the same,
// since its writes are already in the file.
TEST_F(ParamTest, FixedTransactionSyncsTheCurrentCopyAtClose) {
  using platform::durable::Call;
  using platform::durable::Step;
  const std::string dir = Folder(14);
  ASSERT_EQ(ObrParamTransaction::set(14, 122, 1ULL), 0);  // d1 current
  const std::vector<Call> syncAndClose = {{Step::kSyncFile, dir + "/d1.pdb", 0},
                                          {Step::kClose, dir + "/d1.pdb", 0}};
  const unsigned long long two = 2;
  platform::durable::StartLog();
  ASSERT_EQ(ObrParamFixedTransaction::set(14, 122, &two, 8), 0);
  EXPECT_EQ(platform::durable::StopLog(), syncAndClose);

  const unsigned long long three = 3;
  platform::durable::StartLog();
  {
    ObrParamFixedTransaction f(14);
    ASSERT_EQ(f.open(), 0);
    ASSERT_EQ(f.set(122, &three, 8), 0);
  }
  EXPECT_EQ(platform::durable::StopLog(), syncAndClose);
  unsigned long long value = 0;
  ASSERT_EQ(ObrParamExtraction::get(14, 122, value), 0);
  EXPECT_EQ(value, 3u);

  // Without a current copy nothing is opened, so nothing is synced.
  platform::durable::StartLog();
  EXPECT_EQ(ObrParamFixedTransaction::set(15, 122, &two, 8), kNoEntry);
  EXPECT_TRUE(platform::durable::StopLog().empty());
}

// A failed step of a commit leaves the old copy current.
TEST_F(ParamTest, FailedCommitKeepsTheOldCopy) {
  ASSERT_EQ(ObrParamTransaction::set(12, 101, 1), 0);
  ASSERT_EQ(ObrParamTransaction::set(12, 101, 2), 0);  // d0 current, d1 scratch
  // The scratch copy cannot be written: a folder in its place.
  Remove(12, "d1.pdb");
  root_.MakeDir(Folder(12) + "/d1.pdb");
  EXPECT_EQ(ObrParamTransaction::set(12, 101, 3), int32_t(0x80020015u));  // is a directory
  int state = 0;
  ASSERT_EQ(ObrParamExtraction::get(12, 101, state), 0);
  EXPECT_EQ(state, 2);
  EXPECT_FALSE(Exists(12, "f0.pdb"));

  // A scratch copy of ours (written over in place, so no folder sync comes before the flag) whose
  // sync fails: the disk never confirmed its bytes, so the flag must not name it. Every fsync
  // fails with EIO in a child (a seccomp filter).
  if (!quvtest::CanFailSyscalls()) GTEST_SKIP() << "no system-call filters here";
  ASSERT_EQ(ObrParamTransaction::set(13, 101, 1), 0);
  ASSERT_EQ(ObrParamTransaction::set(13, 101, 2), 0);  // d0 current, d1 ours
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        int probe = ::open("/dev/null", O_RDONLY);
        ::close(probe);
        if (!quvtest::FailSyscallFrom(__NR_fsync, probe, EIO)) _exit(2);
        const int rc = ObrParamTransaction::set(13, 101, 3);
        int now = 0;
        const bool kept = ObrParamExtraction::get(13, 101, now) == 0 && now == 2;
        _exit(rc == kIoError && kept && !Exists(13, "f0.pdb") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A current copy that no longer reads (cut short, zeroed, overwritten) beside a whole other copy:
// the repair makes the other copy, one commit older, current again, syncing it and the folder
// before the flag changes. Whichever copy was current. A copy whose chunks are whole but that
// lacks a needed key does not read either.
TEST_F(ParamTest, RepairTakesTheOtherCopyWhenTheCurrentOneDoesNotRead) {
  using platform::durable::Call;
  using platform::durable::Step;
  const obr::ObrParamKey needed[] = {100, 122};
  struct Case {
    const char* what;
    std::string (*damage)(const std::string&);
  } cases[] = {
      {"cut", [](const std::string& c) { return c.substr(0, c.size() - 3); }},
      {"cut to nothing", [](const std::string&) { return std::string(); }},
      {"zeroed", [](const std::string& c) { return std::string(c.size(), '\0'); }},
      {"garbage",
       [](const std::string& c) {
         std::string g(c.size(), '\0');
         for (size_t i = 0; i < g.size(); ++i) g[i] = char(0x5A ^ (i * 37));
         return g;
       }},
      {"whole without a needed key",
       [](const std::string&) { return Hex("00000000 64000000 04000000 04000000 01000000"); }},
  };
  int id = 0x40;
  for (const Case& c : cases) {
    for (int commits : {2, 3}) {  // d0 current, d1 current
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(commits) + " commits");
      ++id;
      for (int g = 1; g <= commits; ++g) {
        ObrParamTransaction t(id);
        ASSERT_EQ(t.open(), 0);
        ASSERT_EQ(t.set(100, 1), 0);
        ASSERT_EQ(t.set(122, (unsigned long long)g * 100), 0);
        ASSERT_EQ(t.commit(), 0);
      }
      const char* current = Exists(id, "f0.pdb") ? "d1.pdb" : "d0.pdb";
      const char* other = Exists(id, "f0.pdb") ? "d0.pdb" : "d1.pdb";
      Write(id, current, c.damage(File(id, current)));
      const std::string dir = Folder(id);
      platform::durable::StartLog();
      EXPECT_EQ(ObrParamTransaction::repair(id, needed), ObrParamTransaction::kOtherCopyTaken);
      const Step flag = Exists(id, "f0.pdb") ? Step::kCreate : Step::kUnlink;
      EXPECT_EQ(platform::durable::StopLog(),
                (std::vector<Call>{{Step::kSyncFile, dir + "/" + other, 0},
                                   {Step::kClose, dir + "/" + other, 0},
                                   {Step::kSyncDir, dir, 0},
                                   {flag, dir + "/f0.pdb", 0},
                                   {Step::kSyncDir, dir, 0}}));
      unsigned long long offset = 0;
      ASSERT_EQ(ObrParamExtraction::get(id, 122, offset), 0);
      EXPECT_EQ(offset, (unsigned long long)(commits - 1) * 100);
      // Whole now: nothing more to do, and the next commit writes over the damaged copy.
      platform::durable::StartLog();
      EXPECT_EQ(ObrParamTransaction::repair(id, needed), 0);
      EXPECT_TRUE(platform::durable::StopLog().empty());
      ASSERT_EQ(ObrParamTransaction::set(id, 122, 999ULL), 0);
      ASSERT_EQ(ObrParamExtraction::get(id, 122, offset), 0);
      EXPECT_EQ(offset, 999u);
    }
  }

  // Neither copy reads: nothing changes. No copy at all: the open error.
  ASSERT_EQ(ObrParamTransaction::set(0x60, 100, 1), 0);
  ASSERT_EQ(ObrParamTransaction::set(0x60, 100, 2), 0);
  Write(0x60, "d0.pdb", "cut");
  Write(0x60, "d1.pdb", "");
  platform::durable::StartLog();
  EXPECT_EQ(ObrParamTransaction::repair(0x60, needed), obr::kObrErrShortIo);
  EXPECT_TRUE(platform::durable::StopLog().empty());
  EXPECT_FALSE(Exists(0x60, "f0.pdb"));
  EXPECT_EQ(ObrParamTransaction::repair(0x61, needed), kNoEntry);
  root_.MakeDir(Folder(0x61));
  EXPECT_EQ(ObrParamTransaction::repair(0x61, needed), kNoEntry);
}

// A view reads a key's presence and 4-byte values: a value of another length, or a length past
// its chunk's capacity (damage: the value would run into the next chunk), is no word.
TEST_F(ParamTest, AViewReadsWordsOnlyWithinTheirChunk) {
  const std::string copy =
      Hex("00000000"
          "64000000 04000000 04000000 07000000"
          "65000000 08000000 08000000 0100000000000000"
          "66000000 02000000 04000000 0102"
          "67000000 04000000 04000000 09000000");
  const obr::ObrParamView view(reinterpret_cast<const unsigned char*>(copy.data()), copy.size());
  uint32_t word = 0;
  EXPECT_EQ(view.get(100, word), 0);
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(view.get(101, word), obr::kObrErrSizeMismatch);
  EXPECT_EQ(view.get(102, word), obr::kObrErrSizeMismatch);
  EXPECT_TRUE(view.has(102));
  EXPECT_EQ(view.get(103, word), 0);
  EXPECT_EQ(word, 9u);
  EXPECT_EQ(view.get(104, word), obr::kObrErrKeyAbsent);
  EXPECT_FALSE(view.has(104));
  // Cut inside the last chunk: nothing behind the cut is found.
  const obr::ObrParamView cut(reinterpret_cast<const unsigned char*>(copy.data()), copy.size() - 1);
  EXPECT_EQ(cut.get(104, word), obr::kObrErrShortIo);
  EXPECT_FALSE(cut.has(103));
}

// The caller's own test of a copy that reads (here: key 200 is there, and key 300 whenever key
// 200 says so, as an item count calls for its items' keys). A current copy cut at a chunk's end
// reads whole; when it fails the test and the older copy passes it, the older copy is made current.
// A current copy that fails the test is kept when the older one fails it too (a database of an
// older build may never have held the key) or does not read at all.
TEST_F(ParamTest, RepairWeighsTheCallersOwnTestOfACopy) {
  const obr::ObrParamKey needed[] = {100};
  const ObrParamTransaction::Complete complete = [](const obr::ObrParamView& copy) {
    uint32_t count = 0;
    return copy.get(200, count) == 0 && (count == 0 || copy.has(300));
  };
  const std::string head = Hex("00000000 64000000 04000000 04000000 01000000");
  const std::string count = Hex("c8000000 04000000 04000000 01000000");
  const std::string item = Hex("2c010000 04000000 04000000 07000000");
  struct Case {
    const char* what;
    std::string current, older;
    int repaired;
    bool olderTaken;
  } cases[] = {
      {"current cut before the item", head + count, head + count + item,
       ObrParamTransaction::kOtherCopyTaken, true},
      {"current cut before the count", head, head + count + item,
       ObrParamTransaction::kOtherCopyTaken, true},
      {"both without the item", head + count, head + count, 0, false},
      {"older without the item", head + count + item, head + count, 0, false},
      {"older does not read", head + count, head + count + item.substr(0, 13), 0, false},
      {"current does not read, older without the item", head + count + item.substr(0, 5),
       head + count, ObrParamTransaction::kOtherCopyTaken, true},
      {"no test asked for", head + count, head + count + item, 0, false},
  };
  int id = 0x70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    ASSERT_EQ(ObrParamTransaction::set(id, 100, 1), 0);
    ASSERT_EQ(ObrParamTransaction::set(id, 100, 1), 0);  // d0 current, d1 older
    Write(id, "d0.pdb", c.current);
    Write(id, "d1.pdb", c.older);
    const bool asked = std::string(c.what) != "no test asked for";
    EXPECT_EQ(ObrParamTransaction::repair(id, needed, asked ? complete : nullptr), c.repaired);
    EXPECT_EQ(Exists(id, "f0.pdb"), c.olderTaken);
    obr::ObrBuffer value;
    EXPECT_EQ(ObrParamExtraction::get(id, 300, value) == 0,
              (c.olderTaken ? c.older : c.current).find(item) != std::string::npos);
  }
}

// The scratch copy is written over in place when it is ours, and cut to its new length: its entry
// stays, so the flag is the only change of the folder and no sync of it comes first. A scratch copy
// that another user owns, or that another user may write, is never written through: it is replaced
// by a fresh file, whose entry is synced before the flag may name it.
TEST_F(ParamTest, AScratchCopyNotOursIsReplacedNeverWrittenThrough) {
  using platform::durable::Call;
  using platform::durable::Step;
  struct Case {
    const char* what;
    int uid, gid;
    mode_t mode;
    bool ours;
  } cases[] = {
      {"ours", 0, 0, 0770, true},
      {"another user's", 65534, 0, 0770, false},
      {"written by anyone", 0, 0, 0776, false},
      {"written by another group", 0, 65534, 0770, false},
  };
  int id = 0x70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.ours && geteuid() != 0) {
      std::printf("needs root to give a file away: %s skipped\n", c.what);
      continue;
    }
    ++id;
    ASSERT_EQ(ObrParamTransaction::set(id, 122, 1ULL), 0);  // d1 current
    ASSERT_EQ(ObrParamTransaction::set(id, 122, 2ULL), 0);  // d0 current, d1 the scratch copy
    const std::string scratch = root_.Path(Folder(id) + "/d1.pdb");
    // Longer than the next copy: one written over in place is cut to its length.
    Write(id, "d1.pdb", File(id, "d1.pdb") + std::string(100, 'x'));
    const std::string before = File(id, "d1.pdb");
    const uid_t uid = c.ours ? geteuid() : uid_t(c.uid);
    const gid_t gid = c.ours ? getegid() : gid_t(c.gid);
    ASSERT_EQ(::chown(scratch.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(scratch.c_str(), c.mode), 0);
    // Its owner's view of the file, kept open across the commit.
    FILE* held = std::fopen(scratch.c_str(), "rb");
    ASSERT_NE(held, nullptr);
    struct stat old_st {};
    ASSERT_EQ(::stat(scratch.c_str(), &old_st), 0);

    platform::durable::StartLog();
    ASSERT_EQ(ObrParamTransaction::set(id, 122, 3ULL), 0);
    std::vector<Call> steps = {{Step::kSyncFile, Folder(id) + "/d1.pdb", 0},
                               {Step::kClose, Folder(id) + "/d1.pdb", 0},
                               {Step::kSyncDir, Folder(id), 0},
                               {Step::kCreate, Folder(id) + "/f0.pdb", 0},
                               {Step::kSyncDir, Folder(id), 0}};
    if (c.ours) steps.erase(steps.begin() + 2);
    EXPECT_EQ(platform::durable::StopLog(), steps);

    struct stat st {};
    ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino == old_st.st_ino, c.ours);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, c.ours ? c.mode : 0770);
    std::string seen(before.size() + 64, '\0');
    seen.resize(std::fread(seen.data(), 1, seen.size(), held));
    std::fclose(held);
    if (!c.ours) {
      EXPECT_EQ(seen, before) << "the file given away was written through";
    }
    EXPECT_EQ(File(id, "d1.pdb").size(), File(id, "d0.pdb").size());
    unsigned long long value = 0;
    ASSERT_EQ(ObrParamExtraction::get(id, 122, value), 0);
    EXPECT_EQ(value, 3u);
  }
}

// Item i's fields are keys 5000 + 32 i + k; a system image of two items stores them all.
TEST_F(ParamTest, SystemImageKeySet) {
  using namespace obr;
  struct Item {
    const char* source;
    const char* destination;
    unsigned long long size;
    unsigned word1, word2;
  } items[] = {{"http://a.example/1.img", "/update/a.img", 100, 1, 2},
               {"http://a.example/2.img", "/update/b.img", 200, 3, 4}};
  {
    ObrParamTransaction t(13);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(kObrParamItemCount, 2u), 0);
    ASSERT_EQ(t.set(kObrParamItemIndex, 0), 0);
    ASSERT_EQ(t.set(kObrParamTransferred, 0ULL), 0);
    ASSERT_EQ(t.set(kObrParamTotalSize, 300ULL), 0);
    for (unsigned i = 0; i < 2; ++i) {
      ASSERT_EQ(t.set(ObrParamItemSource(i), items[i].source), 0);
      ASSERT_EQ(t.set(ObrParamItemDestination(i), items[i].destination), 0);
      ASSERT_EQ(t.set(ObrParamItemSize(i), items[i].size), 0);
      ASSERT_EQ(t.set(ObrParamItemTransferred(i), 0ULL), 0);
      ASSERT_EQ(t.set(ObrParamItemImageWord1(i), items[i].word1), 0);
      ASSERT_EQ(t.set(ObrParamItemImageWord2(i), items[i].word2), 0);
    }
    ASSERT_EQ(t.commit(), 0);
  }
  ObrParamExtraction r(13);
  ASSERT_EQ(r.open(), 0);
  obrstring text;
  ASSERT_EQ(r.get(5032, text), 0);
  EXPECT_EQ(text, items[1].source);
  ASSERT_EQ(r.get(5033, text), 0);
  EXPECT_EQ(text, items[1].destination);
  struct Wide {
    ObrParamKey key;
    unsigned long long value;
  } wide[] = {{122, 0}, {123, 300}, {5002, 100}, {5003, 0}, {5034, 200}, {5035, 0}};
  for (const Wide& w : wide) {
    ObrParamChunkHeader h;
    ASSERT_EQ(r.seek(w.key, h), 0) << w.key;
    EXPECT_EQ(h.length, 8u) << w.key;
    unsigned long long v = 1;
    ASSERT_EQ(r.get(w.key, v), 0);
    EXPECT_EQ(v, w.value) << w.key;
  }
  struct Narrow {
    ObrParamKey key;
    unsigned value;
  } narrow[] = {{500, 2}, {501, 0}, {5011, 1}, {5012, 2}, {5043, 3}, {5044, 4}};
  for (const Narrow& n : narrow) {
    ObrParamChunkHeader h;
    ASSERT_EQ(r.seek(n.key, h), 0) << n.key;
    EXPECT_EQ(h.length, 4u) << n.key;
    unsigned v = 9;
    ASSERT_EQ(r.get(n.key, v), 0);
    EXPECT_EQ(v, n.value) << n.key;
  }
}

TEST(ParamKeys, WidthsFollowTheForm) {
  using namespace obr;
  EXPECT_EQ(kObrParamPriority.width(), 8u);
  EXPECT_EQ(kObrParamIgnored.width(), 4u);
  EXPECT_EQ(kObrParamItemCount.width(), 4u);
  EXPECT_EQ(kObrParamContentId.width(), 0u);
  EXPECT_EQ(ObrParamItemSize(3).width(), 8u);
  EXPECT_EQ(ObrParamItemSize(3).key, 5098u);
}

class TaskPathTest : public paramtest::ParamFixture {};

TEST_F(TaskPathTest, FolderAndNames) {
  obr::ObrTaskPath p;
  ASSERT_EQ(p.initialize(10, 32u), 0);
  EXPECT_EQ(p.size(), 32u);
  EXPECT_STREQ(p.join("/d0.pdb"), "/user/pyrk/task/0000000a/d0.pdb");
  EXPECT_STREQ(p.join("/f0.pdb"), "/user/pyrk/task/0000000a/f0.pdb");
  EXPECT_EQ(p.size(), 32u);
  EXPECT_STREQ(p.getDir(), "/user/pyrk/task/0000000a");
  // A longer name grows the buffer instead of running past it.
  EXPECT_STREQ(p.join("/a-much-longer-name"), "/user/pyrk/task/0000000a/a-much-longer-name");
  EXPECT_EQ(p.size(), 24u + 19u + 1u);
  ASSERT_EQ(p.format("/%s.%d", "icon", 7), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(p.begin()), "/user/pyrk/task/0000000a/icon.7");

  obr::ObrTaskPath folder;
  ASSERT_EQ(folder.initialize(-1, obr::ObrFolderType::kTask), 0);
  EXPECT_EQ(folder.size(), 25u);
  EXPECT_STREQ(reinterpret_cast<char*>(folder.begin()), "/user/pyrk/task/ffffffff");
  // Cut to a small capacity; a joined name still goes to character 24.
  obr::ObrTaskPath cut;
  ASSERT_EQ(cut.initialize(10, 10u), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(cut.begin()), "/user/pyr");
  ASSERT_NE(cut.join("/x"), nullptr);
  EXPECT_EQ(std::memcmp(cut.begin() + 24, "/x", 3), 0);

  // Existence and removal of the folder's tree.
  EXPECT_FALSE(p.isExist());
  EXPECT_FALSE(p.isExist(nullptr));
  EXPECT_EQ(p.unlink(), 0);
  ASSERT_EQ(obr::ObrParamTransaction::set(10, 100, 1), 0);
  p.getDir();
  EXPECT_TRUE(p.isExist());
  EXPECT_TRUE(p.isExist(p.join("/d1.pdb")));
  p.getDir();
  EXPECT_EQ(p.unlink(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(Folder(10))));
  obr::ObrTaskPath empty;
  EXPECT_FALSE(empty.isExist());
}

}  // namespace
