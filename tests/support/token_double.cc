/*
 * Replaces the daemon's token source with two functions that record each call in process-wide
 * atomics. Each answers either the preset failure code or the test credentials. The constructor
 * resets every counter and installs kSource through ObrQonUtil::setTokenSource. The destructor
 * installs nullptr, so all doubles share these atomics. SetAnswer and the getters read and write
 * the same values.
 */
#include "tests/support/token_double.h"

#include <atomic>

#include "pyrk/base/obr_qon_util.h"

namespace quvtest {
namespace {

std::atomic<int32_t> g_answer{0};
std::atomic<int> g_fbCalls{0};
std::atomic<int> g_twCalls{0};
std::atomic<int32_t> g_lastUser{-1};
std::atomic<bool> g_lastHadCancel{false};

int FbToken(int32_t userId, obr::obrstring& token, const obr::ObrQonUtil::CancelObj* cancel) {
  g_fbCalls.fetch_add(1);
  g_lastUser = userId;
  g_lastHadCancel = cancel != nullptr;
  // A nonzero answer returns before the out parameter is touched, so the caller's token keeps what
  // it held.
  if (g_answer.load() != 0) return g_answer.load();
  token = TokenDouble::kFbToken;
  return 0;
}

int TwToken(int32_t userId, obr::ObrQonTwAuthInfo& out, const obr::ObrQonUtil::CancelObj* cancel) {
  g_twCalls.fetch_add(1);
  g_lastUser = userId;
  g_lastHadCancel = cancel != nullptr;
  if (g_answer.load() != 0) return g_answer.load();
  obr::obrstring key, secret;
  // A failure while reading the application key is passed back before `out` is assigned, leaving
  // it unchanged.
  int rc = obr::ObrQonUtil::getTwApplicationKey(key, secret, cancel);
  if (rc != 0) return rc;
  out.m_consumerKey = key;
  out.m_consumerSecret = secret;
  out.m_token = TokenDouble::kTwToken;
  out.m_tokenSecret = TokenDouble::kTwTokenSecret;
  return 0;
}

const obr::ObrQonUtil::TokenSource kSource{&FbToken, &TwToken};

}  // namespace

TokenDouble::TokenDouble() {
  g_answer = 0;
  g_fbCalls = 0;
  g_twCalls = 0;
  g_lastUser = -1;
  g_lastHadCancel = false;
  obr::ObrQonUtil::setTokenSource(&kSource);
}

TokenDouble::~TokenDouble() {
  obr::ObrQonUtil::setTokenSource(nullptr);
}

void TokenDouble::SetAnswer(int32_t answer) {
  g_answer = answer;
}
int TokenDouble::FbCalls() const {
  return g_fbCalls.load();
}
int TokenDouble::TwCalls() const {
  return g_twCalls.load();
}
int32_t TokenDouble::LastUser() const {
  return g_lastUser.load();
}
bool TokenDouble::LastHadCancel() const {
  return g_lastHadCancel.load();
}

}  // namespace quvtest
