// Preloaded before libfaketime into a daemon under test: timerfd_settime and timerfd_gettime go
// straight to the kernel. libfaketime 0.9.10 shifts an absolute CLOCK_MONOTONIC timerfd deadline
// by its wall-clock offset even with FAKETIME_DONT_FAKE_MONOTONIC, so that asio's "fire now"
// arming (absolute 1 ns) fails with EINVAL and a due timer never fires. The clock under test is
// the wall clock; the steady clock and the timers on it stay real, as on a machine whose clock is
// stepped.
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

int timerfd_settime(int fd, int flags, const struct itimerspec* new_value, struct itimerspec* old_value) {
    return (int)syscall(SYS_timerfd_settime, fd, flags, new_value, old_value);
}

int timerfd_gettime(int fd, struct itimerspec* curr_value) {
    return (int)syscall(SYS_timerfd_gettime, fd, curr_value);
}
