// Base64 of the online-service libraries, in the standard alphabet ("+" and "/", padded with "=")
// and the URL alphabet ("-" and "_", unpadded), RFC 4648 sections 4 and 5. Each decoder accepts
// exactly its own alphabet. Plain functions over caller memory: no state, no lock, no allocation.
//
// Two families: the core codec (no terminators; kQuvQonBase64ErrorSize and
// kQuvQonBase64ErrorInvalid) and the token client's wrappers (terminated texts; the online-service
// argument error).
#pragma once

#include <cstdint>

extern "C" {

// Core codec. The encoders write 4 characters per started group of 3 bytes (the URL encoder 2 or
// 3 for a final group of 1 or 2 bytes) and no terminator; they do not test their arguments.
int32_t quvQonBase64Encoder(const uint8_t* src, char* out, uint32_t length);
int32_t quvQonBase64UrlEncoder(const uint8_t* src, char* out, uint32_t length);
// The bytes written; kQuvQonBase64ErrorSize for a text length that is not a multiple of 4 (an
// empty text included) or an output too small for the next group (the groups before it are
// written); kQuvQonBase64ErrorInvalid for a character outside the alphabet, "=" in a group before
// the last, or a malformed last group. Characters are checked before the room.
int32_t quvQonBase64Decoder(const char* text, uint32_t length, uint8_t* out, uint32_t size);
// The bytes the decoder would write, or its error (no output, so never for the room).
int32_t quvQonBase64GetDecodeSize(const char* text, uint32_t length);
// As the standard decoder, without the length test: the last 1 to 4 characters count as a group
// completed with "=", so trailing "=" may be present or left out; an empty text or a last group
// of one character is kQuvQonBase64ErrorInvalid.
int32_t quvQonBase64UrlDecoder(const char* text, uint32_t length, uint8_t* out, uint32_t size);
int32_t quvQonBase64UrlGetDecodeSize(const char* text, uint32_t length);

// The token client's wrappers.
// 4 x ceil(n / 3) + 1: the standard text of n bytes with its terminator.
uint32_t quvQonAuthTokenBase64EncodedSize(uint32_t n);
// The characters written, the text terminated; 0 when `size` is below
// quvQonAuthTokenBase64EncodedSize(n) (the URL form asks the same room) or an argument is null.
// The needed bytes of the buffer are cleared first.
int32_t quvQonAuthTokenBase64Encode(const uint8_t* src, uint32_t n, char* buffer, uint32_t size);
int32_t quvQonAuthTokenBase64UrlEncode(const uint8_t* src, uint32_t n, char* buffer, uint32_t size);
// quvQonBase64UrlGetDecodeSize.
int32_t quvQonAuthTokenBase64UrlDecodedSize(const char* text, uint32_t length);
// 0 and the decoded length in `decoded`; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null
// argument, an invalid text or a buffer smaller than the decoded size; a decoder error otherwise.
// The decoded size's bytes of the buffer are cleared first.
int32_t quvQonAuthTokenBase64UrlDecode(const char* text, uint32_t length, uint8_t* buffer,
                                       uint32_t size, uint32_t* decoded);

}  // extern "C"
