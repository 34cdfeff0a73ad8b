/*
 * Tests the base item classes through the local back end, which does not override the base
 * defaults for folder and storage. The tests cover path normalisation and the per-type names, the
 * static GetName and GetExtension, the defaults and the local capability masks, storage-name
 * lookup before and after the manager loads the local service, the rename notifications, and
 * set_meta's replacement of fields.
 */
#include "storage/item.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/local_storage.h"
#include "storage/metadata/metadata.h"
#include "storage/storage_result.h"
#include "storage/storage_test_support.h"

namespace {

using namespace quvstoragetest;
namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

using ItemTest = StorageTest;

// Any type other than storage or folder builds a LocalContent, so the content rows of the tables
// use the default case.
std::shared_ptr<as::Item> Make(as::ItemType type, const char* path) {
  switch (type) {
    case as::kItemStorage:
      return std::shared_ptr<as::Item>(new as::LocalStorage(S(path)));
    case as::kItemFolder:
      return std::shared_ptr<as::Item>(new as::LocalFolder(S(path)));
    default:
      return std::shared_ptr<as::Item>(new as::LocalContent(S(path)));
  }
}

// Each row gives the path passed in, the path stored after construction, and the name that GetName
// returns. Folders "x" and "/user" become "x/" and "/user/"; only the first character precedes the
// closing "/", so their name is "/".
TEST_F(ItemTest, PathsAndNames) {
  struct Case {
    as::ItemType type;
    const char* path;
    const char* stored;
    const char* name;
  } cases[] = {
      {as::kItemFolder, "/user", "/user/", "/"},
      {as::kItemFolder, "", "", ""},
      {as::kItemFolder, "facebook:/me/", "facebook:/me/", "me/"},
      {as::kItemFolder, "facebook:/me", "facebook:/me/", "me/"},
      {as::kItemFolder, "/user/a/b", "/user/a/b/", "b/"},
      {as::kItemFolder, "x", "x/", "/"},
      {as::kItemFolder, "/", "/", "/"},
      {as::kItemContent, "/user/a/b.jpg", "/user/a/b.jpg", "b.jpg"},
      {as::kItemContent, "b.jpg", "b.jpg", "b.jpg"},
      {as::kItemContent, "/user/a/", "/user/a/", ""},
      {as::kItemStorage, "facebook:", "facebook:", "facebook:"},
      {as::kItemStorage, "/user", "/user", "/user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::shared_ptr<as::Item> item = Make(c.type, c.path);
    EXPECT_EQ(item->GetType(), c.type);
    EXPECT_EQ(P(item->GetPathName()), c.stored);
    EXPECT_EQ(P(item->GetName()), c.name);
  }
  struct Static {
    const char* path;
    const char* name;
  } names[] = {{"a/b/c/", "c"}, {"c", "c"}, {"", ""}, {"/", ""}, {"facebook:/", "facebook:"},
               {"a//", ""}};
  // The static form drops one closing "/" before taking the last component, so "facebook:/" yields
  // "facebook:" and "a//" yields "".
  for (const Static& s : names) EXPECT_EQ(P(as::Item::GetName(S(s.path))), s.name) << s.path;
}

TEST_F(ItemTest, Extensions) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {{"x.tar.gz", "gz"}, {"name", ""}, {"dir.d/file", "d/file"}, {"a.", ""}, {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(P(as::Content::GetExtension(S(c.path))), c.extension) << c.path;
  }
}

// A local folder and a local storage keep every base default, including Rename, which only Content
// overrides; MemoryContent keeps the base serialisation defaults.
TEST_F(ItemTest, DefaultsOfTheBaseClasses) {
  std::shared_ptr<as::Item> folder = Make(as::kItemFolder, "/user/a");
  std::shared_ptr<as::Item> storage = Make(as::kItemStorage, "/user");
  for (const auto& item : {folder, storage}) {
    EXPECT_EQ(item->Rename(S("/user/b")), as::kStorageErrNotImplemented);
    mrw::Metadata m;
    EXPECT_EQ(item->ParseMetadata(&m, &m), as::kStorageErrNotImplemented);
    EXPECT_EQ(item->SetMetadata(&m), as::kStorageErrNotImplemented);
    std::shared_ptr<as::Content> thumbnail;
    EXPECT_EQ(item->GetThumbnail(&thumbnail), as::kStorageErrNotImplemented);
    EXPECT_EQ(item->CreateThumbnail(nullptr, &thumbnail), as::kStorageErrNotImplemented);
  }
  EXPECT_EQ(P(folder->GetPathName()), "/user/a/");
  EXPECT_EQ(P(storage->GetPathName()), "/user");
  auto memory = std::make_shared<MemoryContent>();
  EXPECT_EQ(memory->writeExternal(memory), as::kStorageErrNotImplemented);
  EXPECT_EQ(memory->readExternal(memory), as::kStorageErrNotImplemented);

  struct Capability {
    as::ItemType type;
    uint64_t value;
  } capabilities[] = {{as::kItemStorage, 0x00FC00000000001AULL},
                      {as::kItemFolder, 0x0000003FC000007EULL},
                      {as::kItemContent, 0x0000000000037C5AULL}};
  // Each local item type reports its own exact capability mask, and every one reports the local
  // service.
  for (const Capability& c : capabilities) {
    std::shared_ptr<as::Item> item = Make(c.type, "/user/x");
    EXPECT_EQ(item->GetCapability(), c.value);
    EXPECT_EQ(item->GetService(), as::kServiceLocal);
  }
}

// Before the local service is loaded, no name is announced, so the result is empty. Afterwards
// "/user" is returned for a path that also contains "/hostfs" earlier in it, since the lookup
// follows announcement order, not position in the path; "facebook:" is not announced by this
// service.
TEST_F(ItemTest, StorageNameIsTheFirstAnnouncedOneInThePath) {
  std::shared_ptr<as::Item> item = Make(as::kItemContent, "/hostfs/x/user/y.jpg");
  EXPECT_EQ(P(item->GetStorageName()), "");  // nothing announced yet
  ASSERT_EQ(manager()->Load(as::kServiceLocal), 0);
  EXPECT_EQ(P(item->GetStorageName()), "/user");
  EXPECT_EQ(P(Make(as::kItemFolder, "/hostfs/a")->GetStorageName()), "/hostfs");
  EXPECT_EQ(P(Make(as::kItemFolder, "facebook:/me/")->GetStorageName()), "");
}

TEST_F(ItemTest, ContentRenameTellsTheListeners) {
  RecordingListener listener("L", &events_);
  // The listener records each notification as its name, the event and the path, so the order of
  // the two events of one rename can be compared.
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::ItemEventListener*>(&listener)), 0);
  MemoryContent content;
  // MemoryContent starts at "mem:/record". The rename reports that path as removed, then
  // "mem:/other" as created, and the new path is taken.
  EXPECT_EQ(content.Rename(S("mem:/other")), 0);
  EXPECT_EQ(P(content.GetPathName()), "mem:/other");
  EXPECT_EQ(events_, (std::vector<std::string>{"L removed mem:/record", "L created mem:/other"}));
}

// Four calls on two keys leave two fields: "title" at index 0 as a string holding "Trip", and
// "size" at index 1 as an integer holding a value wider than 32 bits, with `last` set on the
// second field.
TEST_F(ItemTest, SetMetaReplacesTheField) {
  mrw::Metadata m;
  as::Item::set_meta(m, S("title"), S("first"));
  as::Item::set_meta(m, S("size"), 5ULL);
  as::Item::set_meta(m, S("title"), S("Trip"));
  as::Item::set_meta(m, S("size"), 0xFFFFFFFFFFULL);
  std::string key;
  mrw::Value value;
  bool last = false;
  ASSERT_EQ(m.getField(0, key, value, last), 0);
  EXPECT_EQ(key, "title");
  EXPECT_EQ(value.m_type, mrw::kValueString);
  EXPECT_EQ(std::string(value.m_string, value.m_size), "Trip");
  ASSERT_EQ(m.getField(1, key, value, last), 0);
  EXPECT_EQ(key, "size");
  EXPECT_EQ(value.m_type, mrw::kValueInteger);
  EXPECT_EQ(value.m_integer, 0xFFFFFFFFFFLL);
  EXPECT_TRUE(last);
}

}  // namespace
