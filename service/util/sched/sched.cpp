/*
 * Moves the calling thread into SCHED_BATCH with a single system call.
 */
#include "service/util/sched/sched.h"

#include <sched.h>

namespace service::util::sched {

bool JoinBatchClass() {
  const sched_param param{};
  return ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

}  // namespace service::util::sched
