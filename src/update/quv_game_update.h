// The game patch version check: for one game, fetches the game's version file from the game
// patch server of the current online environment over HTTPS, reads it, and reports whether a
// newer patch exists, its version, whether a newer system software is needed first, and the
// packages to download. One handle per check: `Init`, `Run`, `GetPkgInfo` per package, `Term`;
// `Abort` may come from another thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the library (family 0x8041, codes 0x804128xx).
inline constexpr int32_t kQuvGameUpdateOk = 0;
inline constexpr int32_t kQuvGameUpdateErrNoContext = static_cast<int32_t>(0x80412801);
inline constexpr int32_t kQuvGameUpdateErrInvalidArg = static_cast<int32_t>(0x80412803);
inline constexpr int32_t kQuvGameUpdateErrBadAnswer = static_cast<int32_t>(0x80412808);
inline constexpr int32_t kQuvGameUpdateErrBadStructure = static_cast<int32_t>(0x80412809);
inline constexpr int32_t kQuvGameUpdateErrBadValue = static_cast<int32_t>(0x8041280A);
inline constexpr int32_t kQuvGameUpdateErrBusy = static_cast<int32_t>(0x8041280B);
inline constexpr int32_t kQuvGameUpdateErrAborted = static_cast<int32_t>(0x8041280C);
inline constexpr int32_t kQuvGameUpdateErrBadState = static_cast<int32_t>(0x80412880);
inline constexpr int32_t kQuvGameUpdateErrNoMemory = static_cast<int32_t>(0x80412881);
inline constexpr int32_t kQuvGameUpdateErrNoPackage = static_cast<int32_t>(0x80412882);

// Sizes of the text fields (terminator included).
inline constexpr size_t kQuvGameUpdateTitleIdSize = 13;
inline constexpr size_t kQuvGameUpdateVersionSize = 6;
inline constexpr size_t kQuvGameUpdateContentIdSize = 48;
inline constexpr size_t kQuvGameUpdateTagNameSize = 17;
inline constexpr size_t kQuvGameUpdateTitleSize = 128;
inline constexpr size_t kQuvGameUpdateUrlSize = 256;
inline constexpr size_t kQuvGameUpdateSha1Size = 20;

// The answer's kinds.
inline constexpr int32_t kQuvGameUpdateKindNone = 0;        // no newer patch
inline constexpr int32_t kQuvGameUpdateKindPatch = 1;       // a newer patch exists
inline constexpr int32_t kQuvGameUpdateKindNeedSystem = 2;  // a newer system software first

// Bits of the answer's flags word.
inline constexpr uint32_t kQuvGameUpdateFlagMandatory = 0x2;

// A package's type.
inline constexpr uint32_t kQuvGameUpdatePkgCumulative = 0;
inline constexpr uint32_t kQuvGameUpdatePkgIncremental = 1;

typedef void* (*QuvGameUpdateAllocFunc)(size_t size);
typedef void (*QuvGameUpdateFreeFunc)(void* ptr);

// The init record.
struct QuvGameUpdateInitParamInternal {
  QuvGameUpdateAllocFunc allocate;  // takes memory for the handle's blocks and the package list
  QuvGameUpdateFreeFunc release;    // gives it back
  uint32_t reserved;                // must be 0
  char titleId[kQuvGameUpdateTitleIdSize];
  char appVersion[kQuvGameUpdateVersionSize];  // "NN.NN", empty when nothing is installed
  char contentId[kQuvGameUpdateContentIdSize];
  uint32_t systemVersion;                          // the console's own system software version
  char requestTitleId[kQuvGameUpdateTitleIdSize];  // title id of the URL; empty: titleId
  uint32_t reserved2;                              // kept, no effect
};

// The answer record.
struct QuvGameUpdateResultInternal {
  int32_t kind;                             // kQuvGameUpdateKind*
  char version[kQuvGameUpdateVersionSize];  // the latest version, "NN.NN"
  uint32_t requiredSystemVersion;           // set with kinds 1 and 2
  char tagName[kQuvGameUpdateTagNameSize];
  char title[kQuvGameUpdateTitleSize];        // of the list's last package
  char changeInfoUrl[kQuvGameUpdateUrlSize];  // of the list's last package
  int32_t packageCount;
  uint32_t flags;  // kQuvGameUpdateFlag*
};

// One package of the list.
struct QuvGameUpdatePkgInfo {
  uint64_t size;
  uint8_t sha1[kQuvGameUpdateSha1Size];
  char manifestUrl[kQuvGameUpdateUrlSize];
  uint8_t reserved[12];
  uint32_t packageType;  // kQuvGameUpdatePkg*
};

// The handle, owned by the caller: three blocks owned by the library, all null until `Init`.
struct QuvGameUpdateHandleInternal {
  void* context;
  void* http;
  void* parse;
};

extern "C" {

// Sets up the handle and prepares the request; the state becomes ready.
int quvGameUpdateInitInternal(const QuvGameUpdateInitParamInternal* param,
                              QuvGameUpdateHandleInternal* handle);
// Runs the request once and fills the answer. A second run answers 0 and leaves it as it was.
int quvGameUpdateRunInternal(QuvGameUpdateHandleInternal* handle,
                             QuvGameUpdateResultInternal* result);
// The package at `index` (0-based, ascending version order), after `Run`.
int quvGameUpdateGetPkgInfoInternal(QuvGameUpdateHandleInternal* handle, int index,
                                    QuvGameUpdatePkgInfo* info);
// Aborts a run in progress; callable from another thread.
int quvGameUpdateAbortInternal(QuvGameUpdateHandleInternal* handle);
// Ends the handle; waits for a run in progress to end.
int quvGameUpdateTermInternal(QuvGameUpdateHandleInternal* handle);

}  // extern "C"
