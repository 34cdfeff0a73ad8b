// Base64 with the standard alphabet of RFC 4648 ("A"-"Z", "a"-"z", "0"-"9", "+", "/", padding
// "="): the value of HTTP Basic credentials, OAuth signatures, and the DER inside PEM text.
// Neither routine allocates; the caller provides the output buffer and its size is not checked.
#pragma once

#include <cstdint>

extern "C" {

// Result codes of the Base64 family.
inline constexpr int32_t kQuvBase64ErrorNullPointer = int32_t(0x80830002);

// Output space the caller must provide for `length` input bytes (terminating NUL included).
inline constexpr uint32_t quvBase64EncodedSize(uint32_t length) {
  return 4 * ((length + 2) / 3) + 1;
}
inline constexpr uint32_t quvBase64DecodedSize(uint32_t length) {
  return 3 * (length / 4) + 1;
}

// Encodes `length` bytes as one line of text (never broken, whatever its length) followed by a
// NUL. Returns the number of characters written without the NUL, or kQuvBase64ErrorNullPointer
// when out or in is null.
int32_t quvBase64Encoder(char* out, const uint8_t* in, uint32_t length);

// Decodes `length` characters in groups of four; fewer than four characters left over are
// ignored. "=" as the third or fourth character of a group ends the decoding after that group's
// one or two bytes (what follows is not read). A group holding a character outside the alphabet
// (white space, a line end, any other byte) also ends the decoding, before that group: the caller
// hands in clean text, one PEM line at a time. A NUL is written after the decoded bytes. Returns
// the number of bytes decoded, or kQuvBase64ErrorNullPointer when out or in is null.
int32_t quvBase64Decoder(uint8_t* out, const char* in, uint32_t length);

}  // extern "C"
