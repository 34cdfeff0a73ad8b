/*
 * Serves the account manager with text conversions: the fixed scope list joined by commas, and
 * conversions in both directions between the id record and JID text. Each conversion calls the
 * util library twice, first for the size of the scratch storage and then for the real work. That
 * storage comes from the manager heap for the length of the call, so the manager heap must be
 * created beforehand.
 */
#include <algorithm>
#include <cstring>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_jid.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"

namespace {

// The OAuth scopes the system asks for, in the order it sends them.
constexpr const char* s_authzHulScopeList[] = {
    "durvik:account_link_user_link_account",
    "durvik:activity_feed_get_feed_privacy",
    "durvik:activity_feed_submit_feed_story",
    "durvik:account_link_user_get_account_id_by_socialnetwork_id",
    "durvik:account_link_user_get_access_token",
    "pelta:user_update_account",
    "durvik:activity_feed_set_feed_privacy",
    "pelta:user_lookup_account",
    "durvik:activity_feed_get_news_feed",
    "pelta:user_get_addresses",
    "durvik:commerce_native",
    "pelta:user_update_tosua",
    "pelta:user_get_account",
    "openid",
    "pelta:user_update_addresses",
    "durvik:commerce_container",
    "pelta:user_get_devices",
    "pelta:user_get_communicationPreferences",
    "pelta:user_update_communicationPreferences",
};

// Appends as much of `text` as fits before the last byte, which stays the terminator.
void AppendCut(char* buffer, size_t size, size_t* length, const char* text) {
  // Needs *length ≤ size − 1, which holds because length only grows up to room. Example: with size
  // 10 and length 0, room is 9, so the first scope is cut to "durvik:ac" and later calls copy
  // nothing.
  size_t room = size - 1 - *length;
  size_t n = std::min(std::strlen(text), room);
  std::memcpy(buffer + *length, text, n);
  *length += n;
}

// Storage from the account manager's heap for one conversion, given back when it ends.
class HeapBlock {
 public:
  // Copying is deleted so the block is freed exactly once. A null block, from a missing or full
  // heap, is seen by the caller through get.
  explicit HeapBlock(uint32_t size) : block_(_quvQonManagerDefaultMallocImpl(size)) {}
  ~HeapBlock() {
    if (block_ != nullptr) _quvQonManagerDefaultFreeImpl(block_);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  char* get() const { return static_cast<char*>(block_); }

 private:
  void* block_;
};

}  // namespace

int32_t quvQonManagerUtilGetHulScopeList(char* buffer, uint32_t size) {
  if (buffer == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // With size 0 there is no byte for a terminator, so nothing is written and 0 is returned.
  if (size == 0) return 0;
  // The zero fill supplies the terminator, since AppendCut never writes one.
  std::memset(buffer, 0, size);
  size_t length = 0;
  bool first = true;
  for (const char* scope : s_authzHulScopeList) {
    // Commas go only between scopes. A cut result may end partway through a scope or on a comma.
    if (!first) AppendCut(buffer, size, &length, ",");
    AppendCut(buffer, size, &length, scope);
    first = false;
  }
  return 0;
}

int32_t quvQonManagerUtilConvertQonIdToJid(const QuvQonId* id, char* buffer, uint32_t size) {
  if (id == nullptr || buffer == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  uint32_t needed = 0;
  // First pass, with no record and no storage, only reports how much storage is needed.
  if (quvQonUtilQonIdToJid(nullptr, id, nullptr, 0, &needed) != 0 || needed == 0)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  HeapBlock storage(needed);
  // This is also the answer when the manager heap has not been created.
  if (storage.get() == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  QuvQonJid jid;
  int32_t rc = quvQonUtilQonIdToJid(&jid, id, storage.get(), needed, nullptr);
  if (rc != 0) return rc;
  // The resource part is dropped, so the text is the JID without it.
  jid.resource = nullptr;
  uint32_t length = 0;
  // The sizing pass comes first, so a result longer than the buffer is refused before anything is
  // written.
  if (quvQonUtilSerializeJid(&jid, nullptr, 0, &length) != 0)
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  if (length > size) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  rc = quvQonUtilSerializeJid(&jid, buffer, size, nullptr);
  // Negative codes become invalid argument, while zero and positive codes pass through.
  return rc < 0 ? QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT : rc;
}

int32_t quvQonManagerUtilConvertJidToQonId(const char* text, QuvQonId* id) {
  if (text == nullptr || id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  uint32_t needed = 0;
  // Same two-pass pattern as the other direction. Any parse failure becomes invalid argument.
  if (quvQonUtilParseJid(nullptr, text, nullptr, 0, &needed) != 0 || needed == 0)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  HeapBlock storage(needed);
  if (storage.get() == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  QuvQonJid jid;
  if (quvQonUtilParseJid(&jid, text, storage.get(), needed, nullptr) != 0)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = quvQonUtilJidToQonId(id, &jid);
  return rc < 0 ? QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT : rc;
}

int32_t quvQonManagerUtilSystemMessage(int32_t /*message*/) {
  return 0;
}

int32_t quvQonManagerUtilSystemMessageWithUserId(int32_t /*message*/, int32_t /*userId*/) {
  return 0;
}
