// The quv::Xml interface: set-up (MemAllocator, InitParameter, Initializer), the text view
// String, and the attribute handles Attr and AttributeList. The SAX parser is xml_sax.h.
//
// One Initializer at a time is initialised in the process; it installs the user's allocator in
// the core, and every handle initialised from it allocates through that allocator. The
// Initializer must stay initialised while any handle initialised from it exists, and while any
// low-level parser that ran meanwhile still holds memory (blocks go back to the allocator that
// served them). The allocator must be thread-safe.
//
// Threads: initialize and terminate of Initializers are serialised by a process-wide lock; one
// Initializer and its handles serve one thread at a time.
#pragma once

#include <cstdint>

#include "xml/xml_result.h"

struct zQleAttr;
struct zQleAttrList;

namespace quv::Xml {

class MemAllocator {
 public:
  virtual ~MemAllocator();
  virtual void* allocate(unsigned int size, void* userData) = 0;
  virtual void deallocate(void* block, void* userData) = 0;
};

struct InitParameter {
  MemAllocator* allocator;
  void* userData;        // passed unchanged to every allocate and deallocate
  uint32_t reserved[4];  // copied, read by nothing
};

class MemAllocatorAdapter;

class Initializer {
 public:
  Initializer() = default;
  ~Initializer();
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;

  int initialize(const InitParameter* param);
  int terminate();
  bool isInitialized() const { return param_ != nullptr; }

  // Blocks from the user's allocator (for implementation objects).
  void* allocate(unsigned int size) const;
  void deallocate(void* block) const;
  const InitParameter* getInitializerImpl() const { return param_; }

 private:
  InitParameter* param_ = nullptr;
};

// A non-owning text view, not necessarily NUL-terminated.
struct String {
  String() : buffer(nullptr), length(0) {}
  String(const char* text, unsigned int n) : buffer(text), length(n) {}
  String(const char* text);  // NOLINT: a NUL-terminated text
  const char* buffer;
  unsigned int length;
};

struct SimpleData {
  SimpleData() : buffer(nullptr), length(0) {}
  SimpleData(const char* data, unsigned int n) : buffer(data), length(n) {}
  const char* buffer;
  unsigned int length;
};

class AttrImpl;
class AttributeListImpl;
namespace Sax {
class SaxDocumentHnadlerAdapter;
}  // namespace Sax

// One attribute, owning its name and value.
class Attr {
 public:
  Attr() = default;
  ~Attr();
  Attr(const Attr& other);
  Attr& operator=(const Attr& other);

  int initialize(const Initializer* init);
  int terminate();
  String getName() const;
  String getValue() const;
  int setName(const String* name);
  int setValue(const String* value);
  bool isAvailable() const;

 private:
  friend class AttributeList;
  AttrImpl* impl_ = nullptr;
};

// An ordered list of attributes.
class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList();
  AttributeList(const AttributeList& other);
  AttributeList& operator=(const AttributeList&) = delete;

  int initialize(const Initializer* init);
  int terminate();
  unsigned int getLength() const;
  // A copy of the attribute; an empty Attr when there is none.
  Attr getAttribute(unsigned int index) const;
  Attr getAttribute(const String* name) const;
  // Names longer than 128 bytes are cut to 128. A duplicate name gives kDuplicateAttr and
  // leaves the list as it was.
  int addAttribute(const String* name, const String* value);
  void clear();
  bool isAvailable() const;
  // The core list (for the document interface); null for an empty handle.
  zQleAttrList* coreList() const;

 private:
  friend class Sax::SaxDocumentHnadlerAdapter;
  AttributeListImpl* impl_ = nullptr;
  bool ownsImpl_ = true;
};

}  // namespace quv::Xml
