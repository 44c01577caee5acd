// Compiled by check_lock_rules.sh: as it stands it keeps every lock rule; each
// BREAK_* macro breaks one, which clang's analysis must reject.
#include "vxn/thread_safety.h"

namespace {

class account {
  public:
    void deposit(int amount) EXCLUDES(mutex_) {
#ifdef BREAK_GUARDED_BY
        balance_ += amount;  // written without its mutex
#else
        vxn::LockGuard<vxn::Mutex> lock(mutex_);
        balance_ += amount;
#endif
    }

    int audit() EXCLUDES(mutex_, log_mutex_) {
#ifdef BREAK_ORDER
        vxn::LockGuard<vxn::Mutex> log(log_mutex_);  // taken against the declared order
        vxn::LockGuard<vxn::Mutex> lock(mutex_);
#else
        vxn::LockGuard<vxn::Mutex> lock(mutex_);
        vxn::LockGuard<vxn::Mutex> log(log_mutex_);
#endif
        ++audits_;
        return balance_locked();
    }

    int peek() EXCLUDES(mutex_) {
#ifdef BREAK_REQUIRES
        return balance_locked();  // a REQUIRES function called unlocked
#else
        vxn::LockGuard<vxn::Mutex> lock(mutex_);
        return balance_locked();
#endif
    }

    int wait_for_funds() EXCLUDES(mutex_) {
        vxn::CvLock lock(mutex_);
#ifdef BREAK_PREDICATE
        // A predicate that reads guarded state without saying it runs locked.
        funds_.wait(lock.native(), [this] { return balance_ > 0; });
#else
        funds_.wait(lock.native(), [this]() REQUIRES(mutex_) { return balance_ > 0; });
#endif
        return balance_;
    }

  private:
    int balance_locked() REQUIRES(mutex_) {
        return balance_;
    }

    vxn::Mutex mutex_ ACQUIRED_BEFORE(log_mutex_);
    vxn::Mutex log_mutex_;
    std::condition_variable funds_;
    int balance_ GUARDED_BY(mutex_) = 0;
    int audits_ GUARDED_BY(log_mutex_) = 0;
};

}  // namespace

int main() {
    account a;
    a.deposit(5);
    return a.audit() + a.peek() + a.wait_for_funds() == 15 ? 0 : 1;
}
