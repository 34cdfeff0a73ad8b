// The account manager started through its own public interface against the scripted account
// server (the workers' fixture, without the parts it would start itself), with the routes changed
// in place and the commands listed for a user.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/hul_internal.h"
#include "qon/manager/quv_qon_manager.h"

namespace quvtest::workers {

class HulCallsTest : public AccountWorkersTest {
 protected:
  bool StartsParts() const override { return false; }
  void SetUp() override {
    AccountWorkersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::strcpy(online_.data, "Player_One");
    if (StartsAtSetUp()) Start();
  }
  // Whether SetUp starts the account manager (else the test does, with Start).
  virtual bool StartsAtSetUp() const { return true; }
  // The initialised manager, its users loaded; svc_ is its login service.
  void Start() {
    ASSERT_EQ(quvQonManagerHulInit(), 0);
    ASSERT_EQ(quvQonManagerHulInitSyncUsers(), 0);
    svc_ = QuvQonManager::LoginSvc::GetInstance();
  }
  void Stop() {
    svc_ = nullptr;
    ASSERT_EQ(quvQonManagerHulTerm(), 0);
  }
  void TearDown() override {
    svc_ = nullptr;
    if (QuvQonManager::IsInitialized()) {
      EXPECT_EQ(quvQonManagerHulTerm(), 0);
    }
    AccountWorkersTest::TearDown();
  }
  int32_t Request() {
    int32_t id = quvQonManagerHulCreateRequest();
    EXPECT_GT(id, 0);
    return id;
  }
  // The routes file as it is, changed by `edit`.
  template <typename Edit>
  void EditRoutes(Edit edit) {
    std::stringstream text;
    text << std::ifstream(routes_).rdbuf();
    std::string routes = text.str();
    edit(routes);
    Routes(routes);
  }
  // `members` added to the route of `key` ("GET /path").
  void AddToRoute(const std::string& key, const std::string& members) {
    EditRoutes([&](std::string& routes) {
      std::string opening = "\"" + key + "\": {";
      size_t at = routes.find(opening);
      ASSERT_NE(at, std::string::npos) << key;
      routes.insert(at + opening.size(), members + ", ");
    });
  }
  // The commands listed for the user (queued or running); -1 without a context.
  int CommandCount(int32_t user = kUser) {
    quv::qon::MutexHold hold(svc_->mutex());
    QuvQonManager::UserContext* ctx = svc_->user(user);
    return ctx != nullptr ? ctx->commandCount() : -1;
  }

  QuvQonOnlineId online_ = {};
};

}  // namespace quvtest::workers
