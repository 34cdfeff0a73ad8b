// The incremental SAX parser of the quv::Xml interface. The caller feeds a document in chunks of
// any size; the parser keeps its state between chunks and reports through a DocumentHandler,
// whose callbacks receive String views (valid only during the call) and AttributeList handles.
//
// Threads: one thread at a time per Initializer; handlers run on the thread that calls parse.
#pragma once

#include "xml/xml.h"

class zQleXMLParser;

namespace quv::Xml {

// Skipped-text types (4 to 11) and entity types (5 and 7) as the scanner passes them.
enum TokenType : int {
  kDoctypeMore = 4,
  kDoctype = 5,
  kProcessingInstructionMore = 6,
  kProcessingInstruction = 7,
  kCdataMore = 8,
  kCdata = 9,
  kCommentMore = 10,
  kComment = 11,
};
enum EntityType : int {
  kEntityNotBuiltIn = 5,
  kEntityInvalidCharRef = 7,
};

namespace Sax {

class DocumentHandler {
 public:
  virtual ~DocumentHandler();
  virtual int startDocument(void*) { return 0; }
  virtual int startElement(void* user, const String* name, const AttributeList* attrs) = 0;
  virtual int characters(void* user, const String* text) = 0;
  virtual int endElement(void* user, const String* name) = 0;
  virtual int endDocument(void* user) = 0;
  virtual int skippedText(void*, TokenType, const String*) { return 0; }
  virtual int entityData(void*, EntityType, const String*) { return 0; }
  virtual void fatalError(void*, int) {}
};

class ParserImplCore;

class Parser {
 public:
  Parser() = default;
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  int initialize(const Initializer* init);
  int terminate();
  void setDocumentHandler(DocumentHandler* handler);
  void setUserData(void* user);
  // kOk: complete; kNeedMoreData: feed the next chunk; kHandlerRefused: a handler stopped the
  // parse; negative: an error, reported to the handler's fatalError first. A chunk must carry at
  // least one byte.
  int parse(const String* chunk, bool last);
  int reset();
  void setSkipIgnorableWhiteSpace(bool on);
  // Resolves references in content and in attribute values.
  void setResolveEntity(bool on);
  // Bounds what the parser keeps of the markup at once (a start tag with its attributes, a
  // reference's name, the open elements' names; 0, the default, for no bound): a document that
  // needs more ends with the core's size limit (kNoNodeList here) before the token's event.
  void setMarkupLimit(unsigned bytes);

 private:
  struct Record {
    const Initializer* init;
    ParserImplCore* impl;
  };
  Record* record_ = nullptr;
};

}  // namespace Sax
}  // namespace quv::Xml
