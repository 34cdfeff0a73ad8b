// Low-level SAX interface of the XML library (quv::zQle): an incremental parser that reports raw
// byte pointers and lengths, with its attribute classes. Each initialised parser holds its own
// core instance; no Initializer is involved, so its memory comes from whatever allocator is
// installed in the core (quv::zQle::SetAllocator). Results are the low-level codes of
// zqle_result.h.
//
// Threads: one parser serves one thread at a time; separate parsers may run on separate threads.
#pragma once

#include <cstdint>

#include "xml/core/zqle_attr.h"
#include "xml/core/zqle_parser.h"
#include "xml/core/zqle_result.h"

namespace quv::zQle {

// Two words kept by the parser and read by nothing.
struct InitParam {
  uint32_t word0;
  uint32_t word1;
};

namespace SAX {
class SaxDocumentHnadlerAdapter;
}  // namespace SAX

class Object {
 public:
  virtual ~Object();
};

// An attribute. The list's records are handed out as Attr pointers; an Attr constructed on its own
// gets its buffers with Initialize and gives them back with Terminate (or its destructor).
class Attr : public zQleAttr {
 public:
  Attr();
  ~Attr();
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  int Initialize();
  int Terminate();
  const char* GetName() const { return name; }
  const char* GetValue() const { return value; }
  int GetNameLength() const { return nameLength; }
  int GetValueLength() const { return valueLength; }
};
static_assert(sizeof(Attr) == sizeof(zQleAttr), "an Attr is a core record");

class AttributeListImpl : public Object {
 public:
  ~AttributeListImpl() override;
  zQleAttrList* list = nullptr;
  bool referenced = false;  // the list belongs to another owner
};

class AttributeList {
 public:
  // Owns a core list, set up by Initialize.
  AttributeList();
  // Refers to a core list owned elsewhere.
  explicit AttributeList(const zQleAttrList& list);
  virtual ~AttributeList();
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  int Initialize();
  int Terminate();
  int GetLength() const;
  const Attr* GetAttribute(int index) const;
  const Attr* GetAttribute(const unsigned char* name, int length) const;
  // Name and value NUL-terminated.
  int AddAttribute(const unsigned char* name, const unsigned char* value);
  void Clear();

 private:
  friend class SAX::SaxDocumentHnadlerAdapter;
  // A handle over an implementation it does not own (the scanner's list during an event).
  explicit AttributeList(AttributeListImpl* borrowed) : impl_(borrowed), ownsImpl_(false) {}
  AttributeListImpl* impl_ = nullptr;
  bool ownsImpl_ = true;
};

namespace PF {
// Copies min(count, size - 1) bytes and a NUL; count 0xFFFFFFFE means the whole source.
// -1 for a null destination or source or a size of 0.
int strncpy_s(char* destination, unsigned int size, const char* source, unsigned int count);
}  // namespace PF

namespace SAX {

class DocumentHandler {
 public:
  virtual ~DocumentHandler();
  virtual int startDocument(void*) { return 0; }
  virtual int startElement(void* user, const char* name, int length, AttributeList& attrs) = 0;
  virtual int characters(void* user, const char* text, int length) = 0;
  virtual int endElement(void* user, const char* name, int length) = 0;
  virtual int endDocument(void*) { return 0; }
  virtual int skippedText(void*, int, const char*, int) { return 0; }
  virtual int entityData(void*, int, const char*, int) { return 0; }
  virtual int dataType(void*, int, const void*, int) { return 0; }
  virtual void fatalError(void* user, int code) = 0;
  // Character data with its document offset (SetHandler2).
  virtual int characters(void*, const char*, int, int) { return 0; }
};

// Passes the scanner's events to a DocumentHandler.
class SaxDocumentHnadlerAdapter : public zQleXMLProcessor {
 public:
  explicit SaxDocumentHnadlerAdapter(DocumentHandler* handler) : handler_(handler) {}
  int startDocument(void* user) override;
  int startElement(void* user, const char* name, int length, zQleAttrList& attrs) override;
  int characters(void* user, const char* text, int length) override;
  int endElement(void* user, const char* name, int length) override;
  int endDocument(void* user) override;
  int skippedText(void* user, int type, const char* text, int length) override;
  int entityData(void* user, int type, const char* name, int length) override;
  int dataType(void* user, int type, const void* data, int length) override;
  int fatalError(void* user, int code) override;
  int characters(void* user, const char* text, int length, int offset) override;

 private:
  DocumentHandler* handler_;
  AttributeListImpl eventList_;  // reused for every start tag
};

class ParserImpl : public Object {
 public:
  zQleXMLParser* scanner = nullptr;
  InitParam param{};
  // The adapter of the document being parsed. A parked document keeps the adapter it was parsed
  // with (its context points at it), so each saved-context slot owns its own until Resume hands
  // it back; SetHandler replaces only the current one.
  SaxDocumentHnadlerAdapter* adapter = nullptr;
  SaxDocumentHnadlerAdapter* parked[zQleParser::kContextSlots] = {};
};

class Parser {
 public:
  Parser() = default;
  virtual ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  int Initialize(const InitParam* param);
  int Terminate();
  void SetHandler(DocumentHandler* handler);
  int SetHandler2(DocumentHandler* handler);
  void SetUserData(void* user);
  // kResultOk: complete; kResultNeedMoreData: feed the next chunk; negative: error (already
  // reported to the handler's fatalError).
  int Parse(const unsigned char* data, unsigned int length, bool last);
  int Reset();
  int SaveContext();
  int Resume(unsigned int slot);
  void SkipIgnorableWhiteSpace(bool on);
  void SetResolveEntity(bool on);
  void SetResolveAttributeEntity(bool on);
  // Bounds what the parser keeps of the markup (zQleParser::SetMarkupLimit; 0 for no bound): a
  // document whose start tag, reference name or open elements need more, or whose start tag
  // carries more than zQleParser::kLimitedAttributes attributes, ends with kResultSizeLimit.
  void SetMarkupLimit(unsigned int bytes);

 private:
  void setHandler(DocumentHandler* handler, bool positions);
  ParserImpl* impl_ = nullptr;
};

}  // namespace SAX
}  // namespace quv::zQle
