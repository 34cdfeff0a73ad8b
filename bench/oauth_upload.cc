// The upload back ends beside their peers, in one run: first a YouTube upload cut at half and
// resumed beside curl (bench/youtube_upload.cc: 16 MiB and 256 MiB, MB/s and peak memory), then
// OAuth signatures beside python3-oauthlib: 100,000 Authorization headers of a status update
// built by the Twitter back end's signer (each with a fresh nonce and timestamp, as every tweet
// draws them) beside oauthlib's client signing the same request the same number of times
// (bench/oauth_sign.py, which also checks one of our headers with oauthlib's server side).
//
//   oauth_upload [--sizes MiB,MiB] [--signatures N]   (defaults 16,256 and 100000)
//
// The consumer key and secret are the settings "twitter_app_key" and "twitter_app_secret" of the
// root's "/etc/yolcore.conf"; without them, made-up values drawn at run time. The token and its
// secret are always made up. Prints one line per figure: `name value`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/regmgr_format.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "storage/twitter/oauth10a.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

namespace as = AbstractStorage;

std::string MadeUp(size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(n, 'x');
  unsigned char bytes[64];
  platform::random::Fill(bytes, n);
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % 62];
  return out;
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int RunSignatureBench(int argc, char** argv) {
  long count = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--signatures") == 0) count = strtol(argv[i + 1], nullptr, 10);
  }
  // The application's credentials as deployed (read before the bench's own root replaces it).
  std::optional<std::string> key = platform::settings::Get("twitter_app_key");
  std::optional<std::string> secret = platform::settings::Get("twitter_app_secret");
  if (!key || !secret) fprintf(stderr, "oauth_upload: no twitter_app_key/secret: made-up ones\n");
  const std::string consumerKey = key ? *key : MadeUp(23);
  const std::string consumerSecret = secret ? *secret : MadeUp(44);
  const std::string token = "12345678-" + MadeUp(40), tokenSecret = MadeUp(45);

  // A root whose registry holds the network time offset, so that timestamps come from the
  // network clock as on the device.
  quvtest::TempRoot root;
  platform::settings::Reload();
  quvtools::RegImage image;
  int64_t offset = 0;
  image.entries.push_back(quvtools::BinEntry(
      QUV_RTC_REG_NETWORK_OFFSET, std::string(reinterpret_cast<const char*>(&offset), 8)));
  std::string error;
  if (!quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error)) {
    fprintf(stderr, "registry: %s\n", error.c_str());
    return 1;
  }
  quvRegMgrModuleStart();

  const std::string url = "https://api.twitter.com/1.1/statuses/update.json";
  const std::string status = "Benchmark tweet: caf\xc3\xa9, 100% signed ~ a+b=c";
  as::OAuth10A signer;
  signer.Init(consumerKey.c_str(), consumerSecret.c_str(), token.c_str(), tokenSecret.c_str());
  as::OAuth10A::Params params = {{"status", status}};
  std::string header, body;
  as::OAuth10A::FormEncode(status.c_str(), &body);
  body = "status=" + body;
  size_t total = 0;
  int failed = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (signer.ResetAuthorizeParams() != 0 ||
        signer.GetAuthorizeHeader("POST", url.c_str(), params, &header) != 0) {
      ++failed;
    }
    total += header.size();
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("oauth_sign_ops/s %.0f%s\n", double(count) / ours, failed ? " (failed)" : "");
  fflush(stdout);

  std::string input = "{\"count\":" + std::to_string(count) + ",\"url\":" + Json(url) +
                      ",\"body\":" + Json(body) + ",\"consumer_key\":" + Json(consumerKey) +
                      ",\"consumer_secret\":" + Json(consumerSecret) + ",\"token\":" + Json(token) +
                      ",\"token_secret\":" + Json(tokenSecret) +
                      ",\"authorization\":" + Json(header) + "}";
  root.WriteFile("/bench.json", input, 0600);
  std::string command = "/usr/bin/python3 " QUV_SOURCE_ROOT "/bench/oauth_sign.py < '" +
                        root.Path("/bench.json") + "'";
  int rc = system(command.c_str());
  return failed != 0 || total == 0 || rc != 0 ? 1 : 0;
}

int RunUploadBench(int argc, char** argv);  // bench/youtube_upload.cc

int main(int argc, char** argv) {
  // The upload first: its peak memory is read while nothing else has grown the process. The
  // settings are read again afterwards, from the root the upload's own root stood in for.
  int upload = RunUploadBench(argc, argv);
  platform::settings::Reload();
  int signatures = RunSignatureBench(argc, argv);
  return upload != 0 || signatures != 0 ? 1 : 0;
}
