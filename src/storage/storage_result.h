// Result codes of the storage layer (family 0x809E). Failures that the layer passes up from the
// file layer (-1 with the platform's errno, the mox:: codes) or from the metadata library are not
// listed here.
#pragma once

#include <cstdint>

namespace AbstractStorage {

inline constexpr int32_t kStorageOk = 0;
// Unknown service type; no further storage name; a service started while started or stopped
// while stopped; a local path outside its root, a bad name or mode; a local directory that could
// not be made or removed, a file its folder could not remove, a failed mode change or folder
// status; a listing entry neither directory nor file; a record of the wrong kind.
inline constexpr int32_t kStorageErrInvalid = int32_t(0x809E0001u);
// Not offered by the local storage object (statistics, size, a record of a whole storage); a
// selection of fields asked of a Facebook photo or video.
inline constexpr int32_t kStorageErrNotSupported = int32_t(0x809E0002u);
// Already done: initialised, terminated, loaded, registered; a local path that exists.
inline constexpr int32_t kStorageErrAlready = int32_t(0x809E0003u);
// No loaded service of the type, no such listener, no storage matches the name; a Facebook
// folder that does not exist on the server yet.
inline constexpr int32_t kStorageErrNotFound = int32_t(0x809E0004u);
// Not implemented by this item class; a record that is not the layer's.
inline constexpr int32_t kStorageErrNotImplemented = int32_t(0x809E0005u);
// No memory for a network back end's HTTP transaction.
inline constexpr int32_t kStorageErrNoMemory = int32_t(0x809E0006u);
// An item is not of the type asked for; no further listing entry.
inline constexpr int32_t kStorageErrWrongType = int32_t(0x809E0101u);
// A network request could not be made or sent, its answer not read or not the one expected (a
// status other than 200, an answer without the object made); no upload is open; a setting that
// the request needs is missing; more was written than announced, or less.
inline constexpr int32_t kStorageErrRequest = int32_t(0x809E0202u);
// A bad argument: open flags, a null result, an id or upload field that cannot be sent as it is.
inline constexpr int32_t kStorageErrBadArgument = int32_t(0x809E0203u);

}  // namespace AbstractStorage
