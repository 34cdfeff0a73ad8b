// Result codes of the online-service libraries (family 0x8055). Platform results (0x8002xxxx
// from the thread wrappers) are passed through unchanged and are not listed.
#pragma once

#include <cstdint>

// Runtime: memory.
inline constexpr int32_t kQuvQonErrorNoBlock = -1;  // the process heap had no block of that size
inline constexpr int32_t kQuvQonErrorNullRecord = int32_t(0x80558005);
inline constexpr int32_t kQuvQonErrorNullArgument = int32_t(0x80558009);
inline constexpr int32_t kQuvQonErrorHeapRefused = int32_t(0x8055800A);

// Runtime: synchronisation and threads.
inline constexpr int32_t kQuvQonErrorTimedOut = int32_t(0x8055800B);

// A thread's result until its first run has ended.
inline constexpr int32_t kQuvQonThreadResultNone = int32_t(0x80559E00);

// Runtime: work queues.
inline constexpr int32_t kQuvQonWorkErrorQueueDestroyed =
    int32_t(0x80559E00);  // given to pending items
inline constexpr int32_t kQuvQonWorkErrorAlreadyInit = int32_t(0x80559E03);
inline constexpr int32_t kQuvQonWorkErrorNotInit = int32_t(0x80559E04);
inline constexpr int32_t kQuvQonWorkErrorDuplicateId = int32_t(0x80559E05);
inline constexpr int32_t kQuvQonWorkErrorAlreadyRunning = int32_t(0x80559E06);
inline constexpr int32_t kQuvQonWorkErrorNotRunning = int32_t(0x80559E07);
inline constexpr int32_t kQuvQonWorkErrorNoSuchItem = int32_t(0x80559E08);

// Account request layer and the account manager's memory.
inline constexpr int32_t QUV_QON_MANAGER_ERROR_ALREADY_CREATED = int32_t(0x80550001);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NOT_INITIALIZED = int32_t(0x80550002);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT = int32_t(0x80550003);

// Ids, settings and the account manager's id conversions.
inline constexpr int32_t QUV_QON_MANAGER_ERROR_UNKNOWN_PLATFORM = int32_t(0x80550004);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY = int32_t(0x80550005);

// Texts, ids, JID texts, tickets, the JSON and XML tokenizers and the UTF-8 helpers. Invalid
// argument: also a null or empty tokenizer input. No space: a character or copy that does not fit,
// or a character cut short by the end of its source.
inline constexpr int32_t kQuvQonUtilErrorInvalidArgument = int32_t(0x80550601);
inline constexpr int32_t kQuvQonUtilErrorNoSpace = int32_t(0x80550602);
inline constexpr int32_t kQuvQonUtilErrorCorruptTicket = int32_t(0x80550603);
inline constexpr int32_t kQuvQonUtilErrorInvalidJid = int32_t(0x80550604);
inline constexpr int32_t kQuvQonUtilErrorIncompleteId = int32_t(0x80550605);
inline constexpr int32_t kQuvQonUtilErrorInvalidText = int32_t(0x80550608);
inline constexpr int32_t kQuvQonUtilErrorIdMismatch = int32_t(0x80550609);

// Base64: a text length that is not a multiple of 4 or an output too small; a character outside
// the alphabet or a malformed group.
inline constexpr int32_t kQuvQonBase64ErrorSize = int32_t(0x80558003);
inline constexpr int32_t kQuvQonBase64ErrorInvalid = int32_t(0x80558004);

// The ticket parser.
inline constexpr int32_t kQuvQonTicketErrorVersion = int32_t(0x8055A501);
inline constexpr int32_t kQuvQonTicketErrorParamId = int32_t(0x8055A502);
inline constexpr int32_t kQuvQonTicketErrorNoEntitlement = int32_t(0x8055A503);
