// The scheduling class quillet's processes run in. Handling jobs is throughput work: a job's
// threads and processes hand it on to one another many times (evaluator, cache, platform,
// gateway), and each hand-off wakes a thread. In the normal class a woken thread preempts the one
// running on its CPU, which is then switched out before it blocks of its own accord; in the batch
// class (SCHED_BATCH) a woken thread waits for the running one to block or use up its slice. Its
// share of the CPU is the same; its wake-ups cost other work on the machine nothing, and on a
// busy machine the handing on costs fewer switches (about half the involuntary ones).
//
// Thread-safety: changes the calling thread only; threads and processes it starts afterwards
// inherit the class.
#pragma once

namespace service::util::sched {

// Puts the calling thread in the batch class at its current nice value. False when the kernel
// refused (the thread keeps its class; nothing else changes).
bool JoinBatchClass();

}  // namespace service::util::sched
