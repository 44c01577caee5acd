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

// A standard mutex of type N with the attributes on: what the wrappers below
// are made of. try_lock_for compiles for the timed types only.
template <class N>
class CAPABILITY("mutex") BasicMutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) TRY_ACQUIRE(true) {
        return m_.try_lock_for(d);
    }

  protected:
    N m_;
};

class CAPABILITY("mutex") Mutex : public BasicMutex<std::mutex> {
  public:
    // For std::condition_variable, which waits on the standard type only.
    std::mutex& native() { return m_; }
};

class CAPABILITY("mutex") TimedMutex : public BasicMutex<std::timed_mutex> {
  public:
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) TRY_ACQUIRE(true) {
        return m_.try_lock_until(t);
    }
};

class CAPABILITY("mutex") RecursiveTimedMutex : public BasicMutex<std::recursive_timed_mutex> {};

class CAPABILITY("mutex") SharedMutex : public BasicMutex<std::shared_mutex> {
  public:
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }
};

// What the scoped locks on a mutex of type M share: the mutex, by reference,
// and no copies (a copy would let go of the mutex a second time).
template <class M>
class held_mutex {
  public:
    held_mutex(const held_mutex&) = delete;
    held_mutex& operator=(const held_mutex&) = delete;

  protected:
    explicit held_mutex(M& m) : m_(m) {}
    ~held_mutex() = default;

    M& m_;
};

// Holds a mutex for its scope but may let go of it for a while: it is itself
// lockable, so std::condition_variable_any can wait on it, and for a
// vxn::Mutex std::condition_variable can wait on native().
template <class M>
class SCOPED_CAPABILITY UniqueLock : held_mutex<M> {
  public:
    explicit UniqueLock(M& m) ACQUIRE(m) : held_mutex<M>(m) { m.lock(); }
    ~UniqueLock() RELEASE() {
        if (owns_)
            this->m_.unlock();
    }

    void lock() ACQUIRE() {
        this->m_.lock();
        owns_ = true;
    }
    void unlock() RELEASE() {
        owns_ = false;
        this->m_.unlock();
    }
    bool owns_lock() const { return owns_; }

  private:
    bool owns_ = true;
};

// Holds a mutex for its scope: a UniqueLock that its holder does not let go
// of early (the flag it carries costs one test at the end of the scope).
template <class M>
using LockGuard = UniqueLock<M>;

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
class SCOPED_CAPABILITY SharedLock : held_mutex<M> {
  public:
    explicit SharedLock(M& m) ACQUIRE_SHARED(m) : held_mutex<M>(m) { m.lock_shared(); }
    ~SharedLock() RELEASE() { this->m_.unlock_shared(); }
};

// Takes a timed mutex within a time limit or reports that it could not:
// `TryLockFor g(m, 100ms); if (!g.owns_lock()) throw ...;`. The analysis
// cannot follow a condition on owns_lock() and takes the mutex as held from
// the constructor on, so the caller must leave the scope (throw or return) at
// once when owns_lock() is false.
template <class M>
class SCOPED_CAPABILITY TryLockFor : held_mutex<M> {
  public:
    // clang-format would take the annotations for part of the initialiser list.
    // clang-format off
    template <class Rep, class Period>
    TryLockFor(M& m, const std::chrono::duration<Rep, Period>& d) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS
        : held_mutex<M>(m), owns_(m.try_lock_for(d)) {}
    // clang-format on
    ~TryLockFor() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (owns_)
            this->m_.unlock();
    }
    bool owns_lock() const { return owns_; }

  private:
    bool owns_;
};

}  // namespace vxn
