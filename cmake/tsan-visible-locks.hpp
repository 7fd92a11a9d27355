// Forced into every C++ unit of the ThreadSanitizer build (cmake/sanitizers.cmake).
// libstdc++ 12 takes std::timed_mutex::try_lock_for and the other timed locks through
// pthread_mutex_clocklock and pthread_rwlock_clock*lock, which gcc 12's ThreadSanitizer does
// not intercept: it never sees such a lock taken, and reports an unlock of an unlocked mutex and
// races on everything the lock guards (the standard-output lock of the local terminal's writers).
// Without these two macros libstdc++ takes the same locks through pthread_mutex_timedlock and
// its rwlock kin, which it intercepts.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
