// libFuzzer target: the social-network service's answer readers on outside input. The first byte
// chooses the reader: 0 to 6 the seven endpoint readers (Open Graph, link status, availability,
// Facebook system token, Twitter token, YouTube token, Facebook game token), 7 the FQL
// permission reader, 8 the Facebook uid reader. The second byte chooses the HTTP status, the
// third the seed of the piece sizes. Each body is read twice, whole and in pieces, and must give
// the same result and the same records; every result must be one the reader documents and every
// text it writes must stay terminated within its field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_fb.h"
#include "qon/manager/sns/sns_fb_query.h"
#include "qon/manager/sns/sns_internal.h"
#include "qon/manager/sns/sns_memory.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Terminated(const char* text, size_t size) {
  return strnlen(text, size) < size;
}

const int32_t kStatuses[] = {200, 201, 204, 207, 208, 302, 307, 400, 404, 500};

// The body cut into pieces of 1 to 64 bytes by a simple generator from the seed.
std::vector<std::string> Pieces(const std::string& body, uint8_t seed) {
  std::vector<std::string> pieces;
  uint32_t state = seed * 2654435761u + 1;
  for (size_t at = 0; at < body.size();) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % 64;
    pieces.push_back(body.substr(at, n));
    at += n;
  }
  return pieces;
}

struct Views {
  std::vector<const char*> data;
  std::vector<uint32_t> sizes;
  explicit Views(const std::vector<std::string>& pieces) {
    for (const std::string& p : pieces) {
      data.push_back(p.data());
      sizes.push_back(uint32_t(p.size()));
    }
  }
};

// The caller's records of all seven readers.
union Records {
  QuvQonSnsPostOpenGraphResult openGraph;
  int32_t linked;
  QuvQonSnsCheckServiceAvailabilityResult availability;
  QuvQonSnsFacebookAccessTokenResult facebook;
  QuvQonSnsTwitterAccessToken twitter;
  QuvQonSnsYouTubeAccessToken youtube;
};

struct Endpoint {
  int32_t rc;
  QuvQonSnsVyrSnResponse response;
  Records records;
};

// In place: the records are compared byte for byte, padding included.
void ReadEndpoint(int which, int32_t status, const std::vector<std::string>& pieces, Endpoint& e) {
  std::memset(&e, 0, sizeof e);
  if (which == 1) e.records.linked = -1;
  e.response.result = &e.records;
  Views v(pieces);
  e.rc = quv::qon::sns::FeedAnswer(which, v.data.data(), v.sizes.data(), uint32_t(pieces.size()),
                                   status, &e.response);
  e.response.result = nullptr;
}

void CheckEndpoint(int which, const Endpoint& e) {
  const int32_t rc = e.rc;
  Check(rc == 0 || rc < 0);
  Check(Terminated(e.response.error.message, sizeof e.response.error.message));
  Check(Terminated(e.response.error.data, sizeof e.response.error.data));
  Check(Terminated(e.response.member, sizeof e.response.member));
  switch (which) {
    case 0:
      Check(Terminated(e.records.openGraph.text, sizeof e.records.openGraph.text));
      break;
    case 1:
      Check(e.records.linked == -1 || e.records.linked == 0 || e.records.linked == 1);
      break;
    case 2:
      Check(e.records.availability.count <= 4);
      for (uint32_t i = 0; i < e.records.availability.count; ++i)
        Check(e.records.availability.services[i] >= 0 && e.records.availability.services[i] < 4);
      break;
    case 3:
    case 6:
      Check(Terminated(e.records.facebook.token, sizeof e.records.facebook.token));
      break;
    case 4:
      Check(Terminated(e.records.twitter.token, sizeof e.records.twitter.token));
      Check(Terminated(e.records.twitter.secret, sizeof e.records.twitter.secret));
      break;
    case 5:
      Check(Terminated(e.records.youtube.token, sizeof e.records.youtube.token));
      break;
  }
  // A success needs an answer without error and with the members the call needs.
  if (rc == 0) Check(e.response.error.errorFlag == 0);
}

void Endpoints(int which, int32_t status, const std::string& body, uint8_t seed) {
  static Endpoint whole;
  static Endpoint cut;
  ReadEndpoint(which, status, {body}, whole);
  ReadEndpoint(which, status, Pieces(body, seed), cut);
  CheckEndpoint(which, whole);
  Check(whole.rc == cut.rc);
  Check(std::memcmp(&whole, &cut, sizeof whole) == 0);
}

struct Fql {
  int32_t rc;
  std::string lists;
  int32_t code;
  std::string message;
};

Fql ReadFql(const std::vector<std::string>& pieces) {
  Fql f;
  quv::qon::sns::QuvQonSnsFbCompatMap map;
  map["asked_first"];
  char message[128];
  QuvQonFbApiError_t error = {0, message, sizeof message, 0};
  Views v(pieces);
  f.rc = fbutil::perms_query::ParsePermsQueryPieces(v.data.data(), v.sizes.data(),
                                                    uint32_t(pieces.size()), &map, &error);
  for (const auto* p = map.First(); p != nullptr; p = p->next) {
    Check(Terminated(p->name, sizeof p->name));
    Check(p->value == 0 || p->value == 1);
    f.lists += std::string(p->name) + "=" + char('0' + p->value) + ";";
  }
  Check(Terminated(message, sizeof message));
  f.code = error.code;
  f.message = message;
  return f;
}

void Permissions(const std::string& body, uint8_t seed) {
  Fql whole = ReadFql({body});
  Fql cut = ReadFql(Pieces(body, seed));
  Check(whole.rc <= 0);
  Check(whole.rc == cut.rc && whole.lists == cut.lists && whole.code == cut.code &&
        whole.message == cut.message);
}

void ReadUid(int32_t status, const std::vector<std::string>& pieces, int32_t* rc,
             QuvQonSnsFbUidResponse& out) {
  quv::qon::sns::UidAnswer answer;
  answer.Start(status);
  *rc = 0;
  for (const std::string& p : pieces) {
    if (answer.Feed(p.data(), uint32_t(p.size())) < 0) {
      *rc = answer.last;
      break;
    }
  }
  if (*rc == 0) *rc = answer.Complete();
  std::memset(&out, 0, sizeof out);
  out.found = answer.r.found;
  out.errorFlag = answer.r.errorFlag;
  out.httpStatus = answer.r.httpStatus;
  std::memcpy(out.uid, answer.r.uid, sizeof out.uid);
}

void Uid(int32_t status, const std::string& body, uint8_t seed) {
  int32_t wholeRc = 0;
  int32_t cutRc = 0;
  QuvQonSnsFbUidResponse whole;
  QuvQonSnsFbUidResponse cut;
  ReadUid(status, {body}, &wholeRc, whole);
  ReadUid(status, Pieces(body, seed), &cutRc, cut);
  Check(Terminated(whole.uid, sizeof whole.uid));
  Check(wholeRc == cutRc && std::memcmp(&whole, &cut, sizeof whole) == 0);
  if (wholeRc == 0) Check(whole.found == 1 && whole.errorFlag == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool heap = _quvQonSnsCreateMemoryFromKernel(kQuvQonSnsMemTypeDefault, kQuvQonSnsHeapSize,
                                                      kQuvQonSnsHeapName) == 0;
  Check(heap);
  if (size < 3) return 0;
  const int which = data[0] % 9;
  const int32_t status = kStatuses[data[1] % std::size(kStatuses)];
  const uint8_t seed = data[2];
  const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
  if (which < 7)
    Endpoints(which, status, body, seed);
  else if (which == 7)
    Permissions(body, seed);
  else
    Uid(status, body, seed);
  // Every block of a reading went back to the service's heap.
  Check(quv::qon::sns::LiveAllocations() == 0);
  return 0;
}
