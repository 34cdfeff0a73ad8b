// The keys of a task's parameter database and the form of each value. Key numbers and widths are
// part of the stored format: every database is read back after a restart, so neither changes
// between builds, and every writer of a key uses the one width given here.
//
// Ranges: 100-133 every task; 200-209 media-content registrations; 300-307 uploads; 400-411
// play-while-installing (Tesvin) state; 500, 501 the item count and current item; 5000 + 32 i + k
// field k of item i (k = 0 to 13 are assigned, so each item owns a block of 32 keys).
#pragma once

#include <cstdint>

namespace obr {

using ObrParamKey = uint32_t;

// How a value is stored (the accessors' typed forms write exactly this).
enum class ObrParamForm : uint8_t {
  kInt32,   // 4 bytes, little-endian
  kUInt32,  // 4 bytes
  kUInt64,  // 8 bytes
  kFlag,    // a 4-byte word; set only when it is exactly 1
  kText,    // the characters, no terminator
  kBytes,   // one signed byte per chunk of a package
  kToDo,    // QuvTesvinToDo entries, 4 bytes each
};

struct ObrParamKeyDef {
  ObrParamKey key;
  ObrParamForm form;

  constexpr operator ObrParamKey() const { return key; }
  // The value's width in bytes; 0 for the forms of any length.
  constexpr unsigned width() const {
    switch (form) {
      case ObrParamForm::kInt32:
      case ObrParamForm::kUInt32:
      case ObrParamForm::kFlag:
        return 4;
      case ObrParamForm::kUInt64:
        return 8;
      default:
        return 0;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Every task.

// 1 download, 2 upload, 3 Tesvin; any other value makes the task unrestorable.
inline constexpr ObrParamKeyDef kObrParamKind{100, ObrParamForm::kInt32};
// 0 stopped, 1 waiting, 2 running, 3 finished.
inline constexpr ObrParamKeyDef kObrParamState{101, ObrParamForm::kInt32};
// Always 0; must be present for a restore.
inline constexpr ObrParamKeyDef kObrParamReserved102{102, ObrParamForm::kInt32};
// 0, or the negative code that stopped the task.
inline constexpr ObrParamKeyDef kObrParamResult{104, ObrParamForm::kInt32};
inline constexpr ObrParamKeyDef kObrParamTitle{105, ObrParamForm::kText};
inline constexpr ObrParamKeyDef kObrParamIconPath{106, ObrParamForm::kText};
inline constexpr ObrParamKeyDef kObrParamSubType{107, ObrParamForm::kInt32};
// Higher runs first.
inline constexpr ObrParamKeyDef kObrParamPriority{108, ObrParamForm::kUInt64};
// The act's phase, 0 to 7.
inline constexpr ObrParamKeyDef kObrParamRunStatus{109, ObrParamForm::kInt32};
// 0 network, 1 disc, 2 USB storage.
inline constexpr ObrParamKeyDef kObrParamSourceType{112, ObrParamForm::kInt32};
// The 3-bit value kept in bits 23 to 25 of the task param word; absent reads as 0.
inline constexpr ObrParamKeyDef kObrParamParamBits23{114, ObrParamForm::kInt32};
// Bit 0 of an upload registration's flags.
inline constexpr ObrParamKeyDef kObrParamUploadFlag{115, ObrParamForm::kInt32};
// 36 characters.
inline constexpr ObrParamKeyDef kObrParamContentId{116, ObrParamForm::kText};
inline constexpr ObrParamKeyDef kObrParamUserId{117, ObrParamForm::kInt32};
// QuvRtcTick of the registration.
inline constexpr ObrParamKeyDef kObrParamRegisterTime{118, ObrParamForm::kUInt64};
inline constexpr ObrParamKeyDef kObrParamContextTick{119, ObrParamForm::kUInt64};
// 1 hides the task from visible-only queries.
inline constexpr ObrParamKeyDef kObrParamHidden{120, ObrParamForm::kInt32};
inline constexpr ObrParamKeyDef kObrParamTransferred{122, ObrParamForm::kUInt64};
inline constexpr ObrParamKeyDef kObrParamTotalSize{123, ObrParamForm::kUInt64};
inline constexpr ObrParamKeyDef kObrParamTitleId{124, ObrParamForm::kText};
// 1 when the registration gives no scenario id.
inline constexpr ObrParamKeyDef kObrParamNoScenarioId{127, ObrParamForm::kInt32};
// 1: the factory refuses to restore the task.
inline constexpr ObrParamKeyDef kObrParamIgnored{128, ObrParamForm::kFlag};
// Bit 3 of a system-image registration's flags (forced update).
inline constexpr ObrParamKeyDef kObrParamForcedUpdate{129, ObrParamForm::kInt32};
// 1 keeps the task from being restored at start-up.
inline constexpr ObrParamKeyDef kObrParamAutoDelete{130, ObrParamForm::kFlag};
// Kept in bit 22 of the task param word.
inline constexpr ObrParamKeyDef kObrParamPackageFlag{131, ObrParamForm::kInt32};
// dd.dd
inline constexpr ObrParamKeyDef kObrParamPatchVersion{132, ObrParamForm::kText};
// Query string of content-server requests.
inline constexpr ObrParamKeyDef kObrParamCdnQuery{133, ObrParamForm::kText};

// ---------------------------------------------------------------------------------------------
// Media-content registrations.

inline constexpr ObrParamKeyDef kObrParamMediaText2{200, ObrParamForm::kText};
inline constexpr ObrParamKeyDef kObrParamMediaText3{201, ObrParamForm::kText};
inline constexpr ObrParamKeyDef kObrParamMediaText4{209, ObrParamForm::kText};

// ---------------------------------------------------------------------------------------------
// Uploads.

// 1 Facebook, 3 Twitter; kept in bits 27 to 31 of the task param word.
inline constexpr ObrParamKeyDef kObrParamUploadService{300, ObrParamForm::kInt32};
// "upload_param.json"
inline constexpr ObrParamKeyDef kObrParamUploadParamFile{302, ObrParamForm::kText};
inline constexpr ObrParamKeyDef kObrParamUploadText{303, ObrParamForm::kText};
// Read into a 2,128-byte field of the upload information; nothing writes it.
inline constexpr ObrParamKeyDef kObrParamUploadInfoText{306, ObrParamForm::kText};
// Identifies the uploaded item once an upload act has finished.
inline constexpr ObrParamKeyDef kObrParamUploadedItem{307, ObrParamForm::kText};

// ---------------------------------------------------------------------------------------------
// Play-while-installing (Tesvin).

// 1 for every Tesvin and disc-copy registration.
inline constexpr ObrParamKeyDef kObrParamTesvin{400, ObrParamForm::kInt32};
inline constexpr ObrParamKeyDef kObrParamTesvinToDo{401, ObrParamForm::kToDo};
inline constexpr ObrParamKeyDef kObrParamScenarioId{402, ObrParamForm::kText};
// One bit per language.
inline constexpr ObrParamKeyDef kObrParamLanguageMask{403, ObrParamForm::kUInt64};
// Locus of every chunk as the engine last reported it.
inline constexpr ObrParamKeyDef kObrParamChunkLoci{404, ObrParamForm::kBytes};
// Locus of every chunk as installed.
inline constexpr ObrParamKeyDef kObrParamInstalledLoci{405, ObrParamForm::kBytes};
inline constexpr ObrParamKeyDef kObrParamMicroChunkFlushed1{406, ObrParamForm::kFlag};
// Loci of the second package (the patch) of a Tesvin act.
inline constexpr ObrParamKeyDef kObrParamPatchLoci{407, ObrParamForm::kBytes};
inline constexpr ObrParamKeyDef kObrParamMicroChunkFlushed2{408, ObrParamForm::kFlag};
// 1 disc copy, 2 network source, 4 disc or USB source.
inline constexpr ObrParamKeyDef kObrParamTesvinType{410, ObrParamForm::kInt32};
inline constexpr ObrParamKeyDef kObrParamTesvinSuspended{411, ObrParamForm::kFlag};

// ---------------------------------------------------------------------------------------------
// Items.

inline constexpr ObrParamKeyDef kObrParamItemCount{500, ObrParamForm::kUInt32};
// Absent reads as -1.
inline constexpr ObrParamKeyDef kObrParamItemIndex{501, ObrParamForm::kInt32};

// Field k of item i is key 5000 + 32 i + k.
inline constexpr ObrParamKey kObrParamItemBase = 5000;
inline constexpr ObrParamKey kObrParamItemStride = 32;
inline constexpr unsigned kObrParamItemMax = 32;  // items 0 to 31 are addressed

constexpr ObrParamKeyDef ObrParamItemField(unsigned item, ObrParamKey field, ObrParamForm form) {
  return ObrParamKeyDef{kObrParamItemBase + kObrParamItemStride * item + field, form};
}

// A URL, a path under "/mnt/disc" or "/mnt/usb", or a local path.
constexpr ObrParamKeyDef ObrParamItemSource(unsigned i) {
  return ObrParamItemField(i, 0, ObrParamForm::kText);
}
constexpr ObrParamKeyDef ObrParamItemDestination(unsigned i) {
  return ObrParamItemField(i, 1, ObrParamForm::kText);
}
constexpr ObrParamKeyDef ObrParamItemSize(unsigned i) {
  return ObrParamItemField(i, 2, ObrParamForm::kUInt64);
}
constexpr ObrParamKeyDef ObrParamItemTransferred(unsigned i) {
  return ObrParamItemField(i, 3, ObrParamForm::kUInt64);
}
// The item's package header has been verified.
constexpr ObrParamKeyDef ObrParamItemHeaderVerified(unsigned i) {
  return ObrParamItemField(i, 4, ObrParamForm::kFlag);
}
// The item's pre-promotion step is done.
constexpr ObrParamKeyDef ObrParamItemPromoted(unsigned i) {
  return ObrParamItemField(i, 5, ObrParamForm::kFlag);
}
// A package item: the transferred bytes after which the package is pre-promoted (0 never).
constexpr ObrParamKeyDef ObrParamItemPkgSize(unsigned i) {
  return ObrParamItemField(i, 6, ObrParamForm::kUInt64);
}
constexpr ObrParamKeyDef ObrParamItemPrepromoteThreshold(unsigned i) {
  return ObrParamItemPkgSize(i);
}
// A package item: the transferred bytes (the end of the chunk table) after which the
// progressive-install loop takes over the transfer (0 never).
constexpr ObrParamKeyDef ObrParamItemPkgExtraSize(unsigned i) {
  return ObrParamItemField(i, 7, ObrParamForm::kUInt64);
}
constexpr ObrParamKeyDef ObrParamItemTesvinStart(unsigned i) {
  return ObrParamItemPkgExtraSize(i);
}
// The split-package manifest, a JSON text.
constexpr ObrParamKeyDef ObrParamItemManifest(unsigned i) {
  return ObrParamItemField(i, 8, ObrParamForm::kText);
}
// The block bitmap's path.
constexpr ObrParamKeyDef ObrParamItemBitmapPath(unsigned i) {
  return ObrParamItemField(i, 9, ObrParamForm::kText);
}
constexpr ObrParamKeyDef ObrParamItemDiscCopyText(unsigned i) {
  return ObrParamItemField(i, 10, ObrParamForm::kText);
}
// The two words after the size in a system-image registration's item.
constexpr ObrParamKeyDef ObrParamItemImageWord1(unsigned i) {
  return ObrParamItemField(i, 11, ObrParamForm::kUInt32);
}
constexpr ObrParamKeyDef ObrParamItemImageWord2(unsigned i) {
  return ObrParamItemField(i, 12, ObrParamForm::kUInt32);
}

// The validator of the bytes stored so far (a strong ETag or a Last-Modified date of the answer
// they came from), sent as If-Range when the item resumes; empty when that answer had none. A
// package item holds one per piece of its manifest, one line each (obr_piece_guard.h).
constexpr ObrParamKeyDef ObrParamItemValidator(unsigned i) {
  return ObrParamItemField(i, 13, ObrParamForm::kText);
}

static_assert(ObrParamItemSource(1).key == 5032 && ObrParamItemDestination(1).key == 5033);
static_assert(ObrParamItemImageWord2(31).key == 5000 + 32 * 31 + 12);

}  // namespace obr
