// The social-network account service's start and stop as the "VyrCore" module calls them; until
// the service is part of the daemon, a stand-in answers them (sns_absent.cc).
#pragma once

#include <cstdint>

extern "C" {

int32_t quvQonSnsHulInit();
int32_t quvQonSnsHulTerm();
int32_t quvQonSnsHulTest(int32_t value, int32_t* out);
int32_t quvQonSnsHulCreateRequest();
int32_t quvQonSnsHulDeleteRequest(int32_t reqId);
int32_t quvQonSnsHulAbortRequest(int32_t reqId);

}  // extern "C"
