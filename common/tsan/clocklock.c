/* Built into every program and library of a ThreadSanitizer build only.
 *
 * std::timed_mutex waits with pthread_mutex_clocklock (on the steady clock),
 * which clang 14's ThreadSanitizer does not intercept: it never sees those
 * locks taken, then reports each unlock as the unlock of an unlocked mutex
 * and the data they guard as raced. This definition comes before the C
 * library's and waits with pthread_mutex_timedlock, which the sanitizer
 * intercepts, for the same span on the real-time clock. (A jump of that
 * clock during a wait would lengthen or shorten it: not a concern in tests.)
 */
#include <errno.h>
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const struct timespec* deadline) {
    if (clock == CLOCK_REALTIME)
        return pthread_mutex_timedlock(mutex, deadline);
    if (clock != CLOCK_MONOTONIC)
        return EINVAL;
    struct timespec now_steady, now_real, real_deadline;
    clock_gettime(CLOCK_MONOTONIC, &now_steady);
    clock_gettime(CLOCK_REALTIME, &now_real);
    long long left_ns = (long long)(deadline->tv_sec - now_steady.tv_sec) * 1000000000LL +
                        (deadline->tv_nsec - now_steady.tv_nsec);
    if (left_ns < 0)
        left_ns = 0;
    long long real_ns = (long long)now_real.tv_nsec + left_ns % 1000000000LL;
    real_deadline.tv_sec =
        now_real.tv_sec + (time_t)(left_ns / 1000000000LL) + (time_t)(real_ns / 1000000000LL);
    real_deadline.tv_nsec = (long)(real_ns % 1000000000LL);
    return pthread_mutex_timedlock(mutex, &real_deadline);
}
