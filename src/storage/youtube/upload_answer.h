// What the YouTube back end takes from the upload server and from its callers before anything
// goes on the wire: the upload location of an answer (it receives the access token, so it must
// lie on the upload host), the resume offset of a status query's "Range", the new video's id (and
// the final answer that carries it) and the category text that the snippet carries without quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/abs_alloc.h"

namespace AbstractStorage::youtube {

// "https://" (any case), then exactly `host` (the "storage_youtube_upload_host" setting, any
// case), then "/" and a path of printable bytes without blanks.
bool IsUploadLocation(std::string_view location, std::string_view host);

// The first byte to send after a status query answered with the "Range" value `value`
// ("bytes=0-524287" gives 524288): the decimal number after the last '-' (the whole value when
// there is none), plus one. False when that text is not all decimal digits, the number does not
// fit a signed 32-bit integer, or the server would already hold the whole video.
bool ResumeOffset(std::string_view value, uint32_t contentLength, int64_t* offset);

// A video id: one or more of [A-Za-z0-9_-].
bool IsVideoId(std::string_view id);

// The new video's id from the final answer of an upload (JSON, its string "id"): 0 with `id`
// set; the JSON parser's code for a body that is not JSON; kStorageErrRequest for an answer
// without a string "id" that IsVideoId takes (`id` then unchanged).
int ReadUploadAnswer(const string& body, string* id);

// A category: 1 to 10 decimal digits.
bool IsCategory(std::string_view text);

}  // namespace AbstractStorage::youtube
