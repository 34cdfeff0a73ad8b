// libFuzzer target: any bytes as an answer body of the commerce web API, read as a request reads
// it (through its 512-byte buffer) and then by the reader of one of the two answers. The first
// byte picks the reader (bit 0: the download notifications, else the entitlement) and the answer's
// HTTP status (bits 1-2); the second seeds the sizes of the reads the body arrives in, the third
// is the most notifications asked for. The body read in pieces must give what it gives read
// whole; a success must be a tree whose fields the readers copy exactly; a notification list
// holds no more than was asked for and the answer has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_json_ut.h"
#include "pyrk/base/obr_qon_util.h"
#include "pyrk/base/obr_qon_web_api.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/json_malloc.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

const int kStatuses[] = {200, 204, 404, 500};

// Hands the body out in reads of 1 to 512 bytes (a zero seed: as much as asked).
struct Body {
  const char* data;
  size_t size;
  size_t at = 0;
  uint32_t state;

  static int receive(void* buffer, uint32_t length, uint32_t* count, void* self) {
    Body& b = *static_cast<Body*>(self);
    size_t n = std::min<size_t>(length, b.size - b.at);
    if (b.state != 0) {
      b.state = b.state * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (b.state >> 16) % 512);
    }
    std::memcpy(buffer, b.data + b.at, n);
    b.at += n;
    *count = uint32_t(n);
    return 0;
  }
};

std::string Tree(quv::Json::Value& v) {
  quv::Json::String text;
  Check(v.serialize(text) == 0);
  return std::string(text.data(), text.size());
}

std::string Text(const quv::Json::Value& v) {
  return std::string(v.getString().data(), v.getString().size());
}

std::string Text(const obr::obrstring& s) {
  return std::string(s.data(), s.size());
}

void CheckEntitlement(const quv::Json::Value& answer) {
  obr::ObrQonEntitlement e;
  obr::ObrQonUtil::readEntitlement(answer, e);
  Check(e.m_entitlementType == obr::ObrJsonUT::ToUInteger32(answer["entitlement_type"]));
  Check(Text(e.m_id) == Text(answer["id"]) && Text(e.m_productId) == Text(answer["product_id"]));
  const quv::Json::Value& meta = answer["game_meta"];
  Check(Text(e.m_name) == Text(meta["name"]) && Text(e.m_iconUrl) == Text(meta["icon_url"]) &&
        Text(e.m_playableDate) == Text(meta["playable_date"]));
  // The package of the first attribute of the platform "drom".
  std::string url;
  uint64_t size = 0;
  for (const quv::Json::Value& a : answer["entitlement_attributes"].getArray()) {
    if (a.getType() == quv::Json::kNull || Text(a["platform_id"]) != "drom") continue;
    url = Text(a["reference_package_url"]);
    size = obr::ObrJsonUT::ToUInteger64(a["package_file_size"]);
    break;
  }
  Check(Text(e.m_referencePackageUrl) == url && e.m_packageFileSize == size);
}

void CheckNotifications(const quv::Json::Value& answer, int32_t size) {
  obr::ObrQonRemoteNotification n;
  obr::ObrQonUtil::readNotifications(answer, size, n);
  Check(n.m_start == obr::ObrJsonUT::ToUInteger32(answer["start"]));
  Check(n.m_totalResults == obr::ObrJsonUT::ToUInteger32(answer["totalResults"]));
  const quv::Json::Array& list = answer["notifications"].getArray();
  Check(n.m_notifications.size() == std::min<size_t>(list.size(), size_t(size)));
  size_t i = 0;
  for (const auto& item : n.m_notifications) {
    const quv::Json::Value& v = list[i++];
    Check(item.m_entitlementType == obr::ObrJsonUT::ToUInteger32(v["entitlementType"]));
    Check(Text(item.m_entitlementId) == Text(v["entitlementId"]) &&
          Text(item.m_tesvinScenarioId) == Text(v["tesvinScenarioId"]) &&
          Text(item.m_createdTime) == Text(v["createdTime"]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0) abort();
  if (!quvtest::InitJsonWithMalloc()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool notifications = (data[0] & 1) != 0;
  const int status = kStatuses[(data[0] >> 1) & 3];
  const uint32_t seed = data[1];
  const int32_t most = data[2];
  const char* text = reinterpret_cast<const char*>(data + 3);
  size -= 3;

  Body whole{text, size, 0, 0};
  Body cut{text, size, 0, seed * 2654435761u + 1};
  quv::Json::Value a, b;
  const int rc = obr::ObrQonWebApi::readAnswer(a, status, Body::receive, &whole);
  const int rcCut = obr::ObrQonWebApi::readAnswer(b, status, Body::receive, &cut);
  Check(rc == rcCut);
  obr::ObrQonJsonLock lock;
  Check(Tree(a) == Tree(b));
  bool blank = true;
  for (size_t i = 0; i < size; ++i) blank = blank && std::strchr(" \t\r\n", text[i]) && text[i];
  if (blank) Check(rc == (status >= 400 ? obr::kObrErrHttpStatus : 0) && a.getType() == quv::Json::kNull);
  if (rc == obr::kObrErrHttpStatus) Check(status >= 400);
  if (rc != 0) return 0;
  Check(status < 400);
  if (notifications) {
    CheckNotifications(a, most);
  } else {
    CheckEntitlement(a);
  }
  return 0;
}
