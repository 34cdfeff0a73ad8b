// XML-to-document builder: reads XML text, in chunks of any size, into a packed document.
//
// It runs the tokenizer's scanner and, instead of events, appends nodes to the document in
// document order. Character data split by chunk boundaries becomes one text node.
//
// References are resolved in content and in attribute values (the text writer escapes "&", "<",
// ">" and the double quote, so a document read and written again keeps its texts).
//
// Threads: one builder serves one thread at a time.
#pragma once

#include "xml/core/zqle_doc.h"
#include "xml/core/zqle_parser.h"

// Stack of parent nodes with a 16-record pool.
class zQleElementContext {
 public:
  struct Node {
    zQleNode* node;
    Node* next;
  };
  zQResult Initialize();
  void Destroy();
  zQResult push(zQleNode* node);
  zQleNode* pop();
  bool empty() const { return top_ == nullptr; }

 private:
  Node* top_ = nullptr;
  zQleObjectPool* pool_ = nullptr;
};

class zQleXMLToD : public zQleParser {
 public:
  zQleXMLToD() { emptyTagToken_ = kTokEndTag; }
  ~zQleXMLToD() override;

  zQResult Initialize();
  zQResult Reset() override;
  zQResult Destroy() override;
  void reportError(zQResult code);
  zQResult processCharData(const char* text, unsigned int length);
  // The size of the text about to be read: later documents reserve room for it at once.
  void SizeHint(uint32_t textLength) { sizeHint_ = textLength; }

  // The document being built (null before the first Parse); TakeDocument hands it over.
  zQleDoc* document() const { return doc_; }
  zQleDoc* TakeDocument();

 protected:
  zQResult onStartElement(const char* name, int length, zQleAttrList& attrs, bool empty) override;
  zQResult onEndElement(const char* name, int length, bool fromEmptyTag) override;
  zQResult onCharacters(const char* text, int length, int offset) override;
  zQResult onSkippedText(int type, const char* text, int length) override;
  zQResult onReference(int kind, const char* text, int length, int offset) override;
  void onFatalError(zQResult code) override;
  void saveExtra(zQleThreadContextId& ctx) override;
  void restoreExtra(zQleThreadContextId& ctx) override;
  void releaseExtra(zQleThreadContextId& ctx) override;

 private:
  struct Extra {
    zQleDoc* doc;
    zQleNode* parent;
    zQleNode* continued;
    zQleNode* text;
    zQleElementContext* context;
  };
  zQResult failed();
  void releaseDocument();

  zQleDoc* doc_ = nullptr;
  zQleNode* parent_ = nullptr;
  zQleNode* continued_ = nullptr;  // a skipped node whose text goes on in the next chunk
  zQleNode* text_ = nullptr;       // the text node that character data extends
  zQleElementContext* context_ = nullptr;
  uint32_t sizeHint_ = 0;
};
