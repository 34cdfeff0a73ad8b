/*
 * Keeps a job's name and cancel flag; Cancel stores the flag with release order, and Finished does
 * nothing.
 */
#include "pyrk/base/obr_job.h"

namespace obr {

ObrJob::ObrJob(const char* name) : m_name(name ? name : "") {}

ObrJob::~ObrJob() = default;

void ObrJob::Cancel() {
  m_canceled.store(true, std::memory_order_release);
}

void ObrJob::Finished(int) {}

}  // namespace obr
