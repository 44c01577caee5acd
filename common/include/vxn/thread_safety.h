// Mutexes and locks that Clang's thread-safety analysis understands.
//
// The standard mutexes carry no capability attributes, so a member written
// `int x GUARDED_BY(m);` next to a `std::mutex m;` is checked by nothing. These
// thin wrappers are the same mutexes with the attributes on: built by clang
// with -Wthread-safety, touching a guarded member without its mutex, taking
// two mutexes against their declared order or calling a REQUIRES function
// unlocked is a compile error. Under gcc the attributes expand to nothing and
// the wrappers cost nothing.
//
// This header is shared by the library and the board simulator; it holds no
// protocol code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VXN_TSA(x) __attribute__((x))
#else
#define VXN_TSA(x)
#endif

#define CAPABILITY(x) VXN_TSA(capability(x))
#define SCOPED_CAPABILITY VXN_TSA(scoped_lockable)
#define GUARDED_BY(x) VXN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VXN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VXN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VXN_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VXN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VXN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VXN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VXN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VXN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VXN_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VXN_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VXN_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VXN_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VXN_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VXN_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VXN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VXN_TSA(no_thread_safety_analysis)

namespace vxn {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // For std::condition_variable, which waits on the standard type only.
    std::mutex& native() { return m_; }

  private:
    std::mutex m_;
};

class CAPABILITY("mutex") TimedMutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) TRY_ACQUIRE(true) {
        return m_.try_lock_for(d);
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) TRY_ACQUIRE(true) {
        return m_.try_lock_until(t);
    }

  private:
    std::timed_mutex m_;
};

class CAPABILITY("mutex") RecursiveTimedMutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) TRY_ACQUIRE(true) {
        return m_.try_lock_for(d);
    }

  private:
    std::recursive_timed_mutex m_;
};

class CAPABILITY("mutex") SharedMutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

  private:
    std::shared_mutex m_;
};

// Holds a mutex for its scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    M& m_;
};

// Holds a mutex for its scope but may let go of it for a while: it is itself
// lockable, so std::condition_variable_any can wait on it, and for a
// vxn::Mutex std::condition_variable can wait on native().
template <class M>
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~UniqueLock() RELEASE() {
        if (owns_)
            m_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        owns_ = true;
    }
    void unlock() RELEASE() {
        owns_ = false;
        m_.unlock();
    }
    bool owns_lock() const { return owns_; }

  private:
    M& m_;
    bool owns_ = true;
};

// The lock as std::condition_variable wants it. The wait lets go of the mutex
// and takes it back before it returns, so for the analysis the capability is
// held throughout, which is what the caller sees. A predicate that reads
// guarded members says so: `cv.wait(l.native(), [&]() REQUIRES(m) {...})`.
class SCOPED_CAPABILITY CvLock {
  public:
    explicit CvLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
    ~CvLock() RELEASE() {}
    CvLock(const CvLock&) = delete;
    CvLock& operator=(const CvLock&) = delete;
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

template <class M>
class SCOPED_CAPABILITY SharedLock {
  public:
    explicit SharedLock(M& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~SharedLock() RELEASE() { m_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    M& m_;
};

// Takes a timed mutex within a time limit or reports that it could not:
// `TryLockFor g(m, 100ms); if (!g.owns_lock()) throw ...;`. The analysis
// cannot follow a condition on owns_lock() and takes the mutex as held from
// the constructor on, so the caller must leave the scope (throw or return) at
// once when owns_lock() is false.
template <class M>
class SCOPED_CAPABILITY TryLockFor {
  public:
    // clang-format would take the annotations for part of the initialiser list.
    // clang-format off
    template <class Rep, class Period>
    TryLockFor(M& m, const std::chrono::duration<Rep, Period>& d) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS
        : m_(m), owns_(m.try_lock_for(d)) {}
    // clang-format on
    ~TryLockFor() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (owns_)
            m_.unlock();
    }
    TryLockFor(const TryLockFor&) = delete;
    TryLockFor& operator=(const TryLockFor&) = delete;
    bool owns_lock() const { return owns_; }

  private:
    M& m_;
    bool owns_;
};

}  // namespace vxn
