// The social-network account service while it is not part of the daemon: its start and stop
// succeed with nothing to do, and every other call answers "not initialised", as the service
// itself does before its start.
#include "qon/manager/sns_absent.h"

#include "qon/common/qon_result.h"

extern "C" {

int32_t quvQonSnsHulInit() {
  return 0;
}

int32_t quvQonSnsHulTerm() {
  return 0;
}

int32_t quvQonSnsHulTest(int32_t, int32_t*) {
  return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}

int32_t quvQonSnsHulCreateRequest() {
  return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}

int32_t quvQonSnsHulDeleteRequest(int32_t) {
  return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}

int32_t quvQonSnsHulAbortRequest(int32_t) {
  return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}

}  // extern "C"
