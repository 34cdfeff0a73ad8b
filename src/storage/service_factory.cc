// The service factory: one row per ServiceType. A back end fills its row when it is part of the
// layer; an empty row makes Load of that type fail like an unknown one.
#include <new>

#include "storage/facebook/facebook.h"
#include "storage/local_storage.h"
#include "storage/service.h"
#include "storage/twitter/twitter.h"
#include "storage/youtube/youtube.h"

namespace AbstractStorage {
namespace {

Service* NewLocalService() {
  return new (std::nothrow) LocalService();
}

Service* NewFacebookService() {
  return new (std::nothrow) FacebookService();
}

Service* NewYoutubeService() {
  return new (std::nothrow) YoutubeService();
}

Service* NewTwitterService() {
  return new (std::nothrow) TwitterService();
}

using Factory = Service* (*)();

constexpr Factory kFactories[] = {
    NewLocalService,     // kServiceLocal
    NewFacebookService,  // kServiceFacebook
    NewYoutubeService,   // kServiceYoutube
    NewTwitterService,   // kServiceTwitter
};

}  // namespace

Service* Service::Load(ServiceType type) {
  int index = int(type);
  if (index < 0 || index >= int(sizeof kFactories / sizeof kFactories[0])) return nullptr;
  Factory factory = kFactories[index];
  return factory != nullptr ? factory() : nullptr;
}

}  // namespace AbstractStorage
