/*
 * Implements set-up and the attribute handles of quv::Xml on top of the zQle core.
 * Initializer::initialize copies the caller's parameters into a block from the caller's allocator
 * and wraps that allocator in an adapter. Under g_mutex it installs the adapter process-wide in
 * the core and counts the instance; terminate undoes each step in turn. Attr and AttributeList
 * keep an implementation object allocated through their Initializer, holding a core zQleAttr or
 * zQleAttrList. Their core results are translated by zQResultToResultType, and the Initializer
 * must outlive every handle made from it.
 */
#include "xml/xml.h"

#include <cstring>
#include <mutex>

#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_result.h"
#include "xml/xml_impl.h"

namespace quv::Xml {

namespace {

std::mutex g_mutex;  // guards the Initializer count and the installed adapter
// At most 1, since initialize refuses while it is 1.
int32_t g_initializerCount = 0;
// The adapter now installed in the core; terminate destroys it and returns its block.
MemAllocatorAdapter* g_adapter = nullptr;

// Names longer than this are cut to it in addAttribute, and the stack copy has room for it plus a
// terminator.
constexpr unsigned int kMaxAttributeName = 128;
// Values shorter than this are copied on the stack; longer ones get a block from the Initializer.
constexpr unsigned int kStackValue = 256;

struct Translation {
  zQResult core;
  int32_t result;
};
// Maps each core result to the public code. kZQCharOutOfRange shares kTokenNotAllowed, and
// kZQSizeLimit is reported as kNoNodeList.
constexpr Translation kTranslations[] = {
    {kZQOk, kOk},
    {kZQAlreadyInitialized, kAlreadyInitialized},
    {kZQOutOfMemory, kNoMemory},
    {kZQNotInitialized, kNotInitialized},
    {kZQInvalidArgument, kInvalidArgument},
    {kZQNotSupported, kNotSupported},
    {kZQReserved6, kReserved5},
    {kZQReserved7, kReserved6},
    {kZQReserved8, kReserved7},
    {kZQUnexpectedEnd, kUnexpectedEnd},
    {kZQInvalidCharRef, kInvalidCharRef},
    {kZQTagMismatch, kTagMismatch},
    {kZQTokenNotAllowed, kTokenNotAllowed},
    {kZQGtExpected, kGtExpected},
    {kZQEqExpected, kEqExpected},
    {kZQEntityNotClosed, kEntityNotClosed},
    {kZQCommentNotClosed, kCommentNotClosed},
    {kZQCdataNotClosed, kCdataNotClosed},
    {kZQAttrNotQuoted, kAttrNotQuoted},
    {kZQBadUtf8Length, kBadUtf8Length},
    {kZQNoHandler, kNoHandler},
    {kZQPiNotClosed, kPiNotClosed},
    {kZQContentAfterRoot, kContentAfterRoot},
    {kZQNoRoot, kNoRoot},
    {kZQDoctypeNotClosed, kDoctypeNotClosed},
    {kZQDuplicateAttr, kDuplicateAttr},
    {kZQNeedMoreData, kNeedMoreData},
    {kZQRefused, kHandlerRefused},
    {kZQNodeNotFound, kNodeNotFound},
    {kZQReadOnly, kReadOnly},
    {kZQTooManyAttrs, kTooManyAttrs},
    {kZQElementTableFull, kElementTableFull},
    {kZQAttrTableFull, kAttrTableFull},
    {kZQNotPacked, kNotPacked},
    {kZQWrongNodeKind, kWrongNodeKind},
    {kZQSizeLimit, kNoNodeList},
    {kZQCharOutOfRange, kTokenNotAllowed},
    {kZQBadDecimal, kBadDecimal},
    {kZQBadHex, kBadHex},
};

}  // namespace

// Linear scan. Any code missing from the table, unknown values included, becomes kCoreError.
int zQResultToResultType(int coreResult) {
  for (const Translation& t : kTranslations) {
    if (t.core == coreResult) return t.result;
  }
  return kCoreError;
}

MemAllocator::~MemAllocator() = default;

// ---- Initializer ----

Initializer::~Initializer() {
  if (param_ != nullptr) terminate();
}

int Initializer::initialize(const InitParameter* param) {
  // These checks run before the lock: a second initialize on the same object is refused, and a
  // null parameter or allocator is invalid.
  if (param_ != nullptr) return kAlreadyInitialized;
  if (param == nullptr) return kInvalidArgument;
  if (param->allocator == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only one Initializer in the process may be initialised; any other gets kAlreadyInitialized
  // until the first terminates.
  if (g_initializerCount >= 1) return kAlreadyInitialized;
  MemAllocator* user = param->allocator;
  // The copy lets the caller's InitParameter go out of scope. Both blocks come from the caller's
  // allocator, passing the caller's userData.
  auto* copy = static_cast<InitParameter*>(user->allocate(sizeof(InitParameter), param->userData));
  if (copy == nullptr) return kNoMemory;
  *copy = *param;
  void* block = user->allocate(sizeof(MemAllocatorAdapter), param->userData);
  if (block == nullptr) {
    // The parameter copy is returned when the adapter block fails, so nothing is kept.
    user->deallocate(copy, param->userData);
    return kNoMemory;
  }
  // Built in the user's block, so it is destroyed by hand before that block goes back.
  auto* adapter = ::new (block) MemAllocatorAdapter(user);
  g_adapter = adapter;
  quv::zQle::SetAllocator(adapter, copy->userData);
  // A negative core result is the failure case and is returned unchanged. A non-negative one is
  // returned as the success result.
  const int r = quv::zQle::IncrementInstanceCount();
  if (r < 0) {
    // Nothing stays installed when the core cannot be set up.
    quv::zQle::DecrementInstanceCount();
    quv::zQle::SetAllocator(nullptr, nullptr);
    g_adapter = nullptr;
    adapter->~MemAllocatorAdapter();
    user->deallocate(block, copy->userData);
    user->deallocate(copy, param->userData);
    return r;
  }
  ++g_initializerCount;
  param_ = copy;
  return r;
}

int Initializer::terminate() {
  // An Initializer that never initialised, or has already terminated, reports kNotInitialized and
  // leaves the global state alone.
  if (param_ == nullptr) return kNotInitialized;
  std::lock_guard<std::mutex> lock(g_mutex);
  quv::zQle::DecrementInstanceCount();
  // Guarded so the count cannot go below zero.
  if (g_initializerCount > 0) --g_initializerCount;
  // The core must not keep an adapter that is about to be released.
  quv::zQle::SetAllocator(nullptr, nullptr);
  // Read before param_ is freed, since the last deallocate releases param_ itself.
  MemAllocator* user = param_->allocator;
  void* userData = param_->userData;
  if (g_adapter != nullptr) {
    g_adapter->~MemAllocatorAdapter();
    user->deallocate(g_adapter, userData);
    g_adapter = nullptr;
  }
  user->deallocate(param_, userData);
  param_ = nullptr;
  return kOk;
}

void* Initializer::allocate(unsigned int size) const {
  // Without initialisation, allocate returns null and deallocate does nothing; deallocate also
  // ignores a null block.
  if (param_ == nullptr) return nullptr;
  return param_->allocator->allocate(size, param_->userData);
}

void Initializer::deallocate(void* block) const {
  if (param_ != nullptr && block != nullptr) param_->allocator->deallocate(block, param_->userData);
}

// ---- String ----

String::String(const char* text) : buffer(text), length(text != nullptr ? std::strlen(text) : 0) {}

// ---- Attr ----

namespace {

// An attribute implementation holding a copy of `source` (or empty buffers without one).
AttrImpl* MakeAttr(const Initializer* init, const zQleAttr* source, int* result) {
  // The implementation object comes from the user's allocator through the Initializer, while the
  // core attribute comes from zQleMemAlloc.
  AttrImpl* impl = NewImpl<AttrImpl>(init, init);
  if (impl == nullptr) {
    *result = kNoMemory;
    return nullptr;
  }
  impl->core = static_cast<zQleAttr*>(zQleMemAlloc(sizeof(zQleAttr)));
  // Starting at out-of-memory lets a failed zQleMemAlloc take the same cleanup path as a failed
  // Initialize, and report kNoMemory.
  zQResult r = kZQOutOfMemory;
  if (impl->core != nullptr)
    r = source != nullptr ? impl->core->Initialize(*source) : impl->core->Initialize();
  if (r != kZQOk) {
    zQleMemFree(impl->core);
    DeleteImpl(init, impl);
    *result = zQResultToResultType(r);
    return nullptr;
  }
  *result = kOk;
  return impl;
}

}  // namespace

Attr::~Attr() {
  if (impl_ != nullptr) terminate();
}

Attr::Attr(const Attr& other) {
  // Copying makes a new implementation, from the other's Initializer, with its own copy of the
  // core attribute. An empty source, or a failed copy, leaves this attribute empty.
  if (other.impl_ == nullptr) return;
  int r;
  impl_ = MakeAttr(other.impl_->initializer(), other.impl_->core, &r);
}

Attr& Attr::operator=(const Attr& other) {
  if (this == &other) return *this;
  // The old attribute is released before the copy is made; the self check keeps an attribute from
  // releasing what it is about to copy.
  if (impl_ != nullptr) terminate();
  if (other.impl_ != nullptr) {
    int r;
    impl_ = MakeAttr(other.impl_->initializer(), other.impl_->core, &r);
  }
  return *this;
}

int Attr::initialize(const Initializer* init) {
  if (impl_ != nullptr) return kAlreadyInitialized;
  // The new attribute starts with empty core buffers.
  if (init == nullptr || !init->isInitialized()) return kNotInitialized;
  int r;
  impl_ = MakeAttr(init, nullptr, &r);
  return r;
}

int Attr::terminate() {
  if (impl_ == nullptr) return kNotInitialized;
  // A core marked as a reference is neither destroyed nor freed; only the implementation object is
  // released.
  if (impl_->core != nullptr && !impl_->reference) {
    impl_->core->Destroy();
    zQleMemFree(impl_->core);
  }
  DeleteImpl(impl_->initializer(), impl_);
  impl_ = nullptr;
  return kOk;
}

String Attr::getName() const {
  if (!isAvailable()) return String();
  // The view points into the core attribute and is not copied.
  return String(impl_->core->name, static_cast<unsigned int>(impl_->core->nameLength));
}

String Attr::getValue() const {
  if (!isAvailable()) return String();
  return String(impl_->core->value, static_cast<unsigned int>(impl_->core->valueLength));
}

int Attr::setName(const String* name) {
  // Empty input is checked before availability, so an empty name on an uninitialised attribute
  // gives kInvalidArgument.
  if (name == nullptr || name->buffer == nullptr || name->length == 0) return kInvalidArgument;
  if (!isAvailable()) return kNotInitialized;
  // The core takes an int length, so lengths at or above INT32_MAX cannot be passed on.
  if (name->length >= INT32_MAX) return kInvalidArgument;
  return zQResultToResultType(impl_->core->setName(name->buffer, static_cast<int>(name->length)));
}

int Attr::setValue(const String* value) {
  if (value == nullptr || value->buffer == nullptr || value->length == 0) return kInvalidArgument;
  if (!isAvailable()) return kNotInitialized;
  if (value->length >= INT32_MAX) return kInvalidArgument;
  return zQResultToResultType(
      impl_->core->setValue(value->buffer, static_cast<int>(value->length)));
}

bool Attr::isAvailable() const {
  return impl_ != nullptr && impl_->core != nullptr;
}

// ---- AttributeList ----

AttributeList::~AttributeList() {
  // Only a list that owns its implementation releases it, and a default list owns its own.
  if (ownsImpl_) terminate();
}

AttributeList::AttributeList(const AttributeList& other) {
  // Builds a new list from the same Initializer and adds the other's attributes in order. A source
  // without a list, or a failed initialise, leaves an empty handle.
  if (other.impl_ == nullptr || other.impl_->list == nullptr) return;
  if (initialize(other.impl_->initializer()) != kOk) return;
  for (zQleAttr* a = other.impl_->list->first; a != nullptr; a = a->next) {
    impl_->list->AddAttribute(a->name, a->value);
  }
}

int AttributeList::initialize(const Initializer* init) {
  if (impl_ != nullptr) return kAlreadyInitialized;
  // A missing or uninitialised Initializer gives kNoMemory here, where Attr::initialize gives
  // kNotInitialized.
  if (init == nullptr || !init->isInitialized()) return kNoMemory;
  AttributeListImpl* impl = NewImpl<AttributeListImpl>(init, init);
  if (impl == nullptr) return kNoMemory;
  // The list block comes straight from the Initializer, so terminate returns it through
  // init->deallocate.
  impl->list = static_cast<zQleAttrList*>(init->allocate(sizeof(zQleAttrList)));
  if (impl->list == nullptr) {
    DeleteImpl(init, impl);
    return kNoMemory;
  }
  const zQResult r = impl->list->Initialize();
  if (r != kZQOk) {
    init->deallocate(impl->list);
    DeleteImpl(init, impl);
    return zQResultToResultType(r);
  }
  impl_ = impl;
  ownsImpl_ = true;
  return kOk;
}

int AttributeList::terminate() {
  // Terminating an empty or non-owning list does nothing and reports kOk.
  if (impl_ == nullptr || !ownsImpl_) return kOk;
  const Initializer* init = impl_->initializer();
  // A list with a nonzero reference is left to its holder; only the implementation object is
  // freed.
  if (impl_->list != nullptr && impl_->reference == 0) {
    impl_->list->Destroy();
    init->deallocate(impl_->list);
  }
  DeleteImpl(init, impl_);
  impl_ = nullptr;
  return kOk;
}

unsigned int AttributeList::getLength() const {
  return isAvailable() ? static_cast<unsigned int>(impl_->list->Length()) : 0;
}

Attr AttributeList::getAttribute(unsigned int index) const {
  Attr out;
  // An index at or past the length gives an empty Attr. Otherwise the result owns a copy of the
  // core attribute.
  if (!isAvailable() || index >= getLength()) return out;
  const zQleAttr* a = impl_->list->GetAttribute(static_cast<int>(index));
  int r;
  out.impl_ = MakeAttr(impl_->initializer(), a, &r);
  return out;
}

Attr AttributeList::getAttribute(const String* name) const {
  Attr out;
  if (!isAvailable() || name == nullptr || name->buffer == nullptr || name->length == 0 ||
      name->length >= INT32_MAX) {
    return out;
  }
  // Looked up by length, so the name need not be NUL-terminated.
  const zQleAttr* a = impl_->list->GetAttribute(name->buffer, static_cast<int>(name->length));
  if (a == nullptr) return out;
  int r;
  out.impl_ = MakeAttr(impl_->initializer(), a, &r);
  return out;
}

int AttributeList::addAttribute(const String* name, const String* value) {
  if (!isAvailable()) return kNotInitialized;
  if (name == nullptr || name->buffer == nullptr || name->length == 0 || value == nullptr ||
      value->buffer == nullptr || value->length == 0) {
    return kInvalidArgument;
  }
  // Views need not be terminated: both are copied into terminated buffers first.
  char nameCopy[kMaxAttributeName + 1];
  // A 200-byte name is copied as its first 128 bytes; the 129-byte buffer keeps room for the
  // terminator.
  const unsigned int nameLength =
      name->length < kMaxAttributeName ? name->length : kMaxAttributeName;
  std::memcpy(nameCopy, name->buffer, nameLength);
  nameCopy[nameLength] = '\0';
  char small[kStackValue];
  char* valueCopy = small;
  const Initializer* init = impl_->initializer();
  // A 255-byte value stays on the stack with its terminator. A 300-byte value gets a 301-byte
  // block from the Initializer.
  if (value->length >= kStackValue) {
    if (value->length >= INT32_MAX) return kInvalidArgument;
    valueCopy = static_cast<char*>(init->allocate(value->length + 1));
    if (valueCopy == nullptr) return kNoMemory;
  }
  std::memcpy(valueCopy, value->buffer, value->length);
  valueCopy[value->length] = '\0';
  const zQResult r = impl_->list->AddAttribute(nameCopy, valueCopy);
  // The heap copy is released whatever the core returned, and the core result is translated after.
  if (valueCopy != small) init->deallocate(valueCopy);
  return zQResultToResultType(r);
}

void AttributeList::clear() {
  if (isAvailable()) impl_->list->Clear();
}

bool AttributeList::isAvailable() const {
  return impl_ != nullptr && impl_->list != nullptr;
}

zQleAttrList* AttributeList::coreList() const {
  return isAvailable() ? impl_->list : nullptr;
}

}  // namespace quv::Xml
