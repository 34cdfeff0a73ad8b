// libFuzzer target: any bytes as the update service's configuration
// ("/hostfs/updater_config.json"), read by a trigger and then asked for its keys. Every member of
// the top object, and a few names it may lack ("interval" among them), is asked for in every
// form: a form answers 0 exactly when the member has its type (an integer for the four integer
// forms, a boolean, a string), with the value as stored; otherwise it leaves the output as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "json/json.h"
#include "tests/support/json_malloc.h"
#include "update/update_trigger.h"

namespace {

using namespace quv::Updater::Scheduler;

void Check(bool condition) {
  if (!condition) abort();
}

bool IsInteger(const quv::Json::Value& v) {
  return v.getType() == quv::Json::kInteger || v.getType() == quv::Json::kUInteger;
}

template <typename T>
void CheckInteger(const UpdateTrigger& trigger, const std::string& key,
                  const quv::Json::Value& v) {
  T out = T(0x5A5A5A5A);
  const int rc = trigger.getConfiguration(key.c_str(), &out);
  if (!IsInteger(v)) {
    Check(rc != 0 && out == T(0x5A5A5A5A));
    return;
  }
  Check(rc == 0 && out == static_cast<T>(v.getUInteger()));
}

void CheckKey(const UpdateTrigger& trigger, const std::string& key, const quv::Json::Value& v) {
  CheckInteger<int32_t>(trigger, key, v);
  CheckInteger<uint32_t>(trigger, key, v);
  CheckInteger<int64_t>(trigger, key, v);
  CheckInteger<uint64_t>(trigger, key, v);
  bool flag = true;
  int rc = trigger.getConfiguration(key.c_str(), &flag);
  if (v.getType() == quv::Json::kBoolean) {
    Check(rc == 0 && flag == v.getBoolean());
  } else {
    Check(rc != 0 && flag);
  }
  std::string text = "before";
  rc = trigger.getConfiguration(key.c_str(), text);
  if (v.getType() == quv::Json::kString) {
    Check(rc == 0 && text == std::string(v.getString().data(), v.getString().size()));
  } else {
    Check(rc != 0 && text == "before");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!quvtest::InitJsonWithMalloc()) abort();
  quvfuzz::TempRoot("update-trigger-config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quvfuzz::PutFile(kConfigPath, data, size);
  // The trigger reads the file when it is made; loadConfig reads it again.
  UpdateTrigger trigger;
  const int rc = trigger.loadConfig(kConfigPath);
  quv::Json::Value config;
  const int parsed = size > size_t(kConfigMaxSize)
                         ? 0
                         : quv::Json::Parser::parse(config, reinterpret_cast<const char*>(data),
                                                    unsigned(size));
  Check(rc == parsed);
  std::vector<std::string> keys = {"interval", "", "none"};
  if (config.getType() == quv::Json::kObject) {
    for (const quv::Json::Member& m : config.getObject())
      keys.emplace_back(m.first.data(), m.first.size());
  }
  for (const std::string& key : keys) {
    // A key with a zero byte is asked for up to that byte, as the C string it is.
    const std::string asked = key.c_str();
    CheckKey(trigger, asked, config[asked.c_str()]);
  }
  int32_t out = 0;
  Check(trigger.getConfiguration(nullptr, &out) != 0);
  return 0;
}
