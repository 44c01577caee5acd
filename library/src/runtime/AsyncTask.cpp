#include "AsyncTask.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <system_error>
#include <utility>

#include "Boost_Log.h"
#include "exceptions.h"
#include "globals.h"
#include "interruption.h"
#include "last_error.h"
#include "vxn/thread_safety.h"

AsyncTask::AsyncTask(function_type function, unsigned int call_id)
    : function_(std::move(function)), call_id_(call_id) {}

namespace {
std::atomic<python_answer_hook> python_hook{nullptr};

// Answers being handed to the application, and whether the program exits:
// from then on no answer is handed over, and the exit waits for the one in
// the callback, which may use objects of the program about to be destroyed.
struct delivery_gate {
    // A leaf lock, never held during the callback itself.
    vxn::Mutex mutex ACQUIRED_AFTER(globals::async_task_mutex);
    std::condition_variable done;
    unsigned int running GUARDED_BY(mutex) = 0;
    bool stopped GUARDED_BY(mutex) = false;
};

// Never destroyed: the exit handler and the registry's destructor use it when
// the other objects of the library may be gone.
delivery_gate& gate() {
    static delivery_gate* const the_gate = new delivery_gate;
    return *the_gate;
}

// Counts a delivery in for its scope; `admitted` is false once the program
// exits.
class delivery {
  public:
    delivery() : gate_(gate()) {
        vxn::LockGuard<vxn::Mutex> lock(gate_.mutex);
        admitted = !gate_.stopped;
        if (admitted)
            ++gate_.running;
    }
    ~delivery() {
        if (!admitted)
            return;
        vxn::LockGuard<vxn::Mutex> lock(gate_.mutex);
        --gate_.running;
        gate_.done.notify_all();
    }
    delivery(const delivery&) = delete;
    delivery& operator=(const delivery&) = delete;
    bool admitted = false;

  private:
    delivery_gate& gate_;
};

}  // namespace

void stop_answer_delivery() {
    delivery_gate& g = gate();
    vxn::CvLock lock(g.mutex);
    g.stopped = true;
    g.done.wait(lock.native(), [&g]() REQUIRES(g.mutex) { return g.running == 0; });
}

void set_python_answer_hook(python_answer_hook hook) {
    python_hook = hook;
}

void deliver_answer(unsigned short type, unsigned int call_id,
                    const std::vector<unsigned int>& words) {
    const delivery counted;
    if (!counted.admitted)
        return;
    const uint8_t status = globals::callback_registration_status;
    if (status == globals::PY_CALLBACK) {
        if (const python_answer_hook hook = python_hook)
            hook(type, call_id, words);
        return;
    }
    if (status != globals::C_CALLBACK)
        return;
    const vxn_dpp_callback callback = globals::callback_function;
    if (callback == nullptr)
        return;
    std::vector<unsigned int> copy = words;  // the callback gets a writable array
    callback(type, call_id, static_cast<unsigned int>(copy.size()),
             copy.empty() ? nullptr : copy.data());
}

namespace {

// The record of a failed task, by kind.
const char* failure_text(const vxn::failure& f) {
    using namespace vxn::caught;
    static const std::pair<unsigned, const char*> texts[] = {{communication, "Communication error"},
                                                             {unsupported, "Fw unsupported"},
                                                             {runtime, "Runtime error"},
                                                             {unmatched_answer, "Future error"},
                                                             {out_of_range, "Out range error"},
                                                             {file_missing, "File not found"},
                                                             {running, "Running error"},
                                                             {firmware_image, "Bitstream error"}};
    for (const auto& [kind, text] : texts)
        if (f.kind == kind)
            return text;
    return "Unexpected error";
}

// The code is set before the error answer is delivered, on the same thread:
// a callback that asks for the failure's code reads this thread's code
// (vxn::thread_error), which no other thread can have overwritten.
void fail(const char* text, error_code code, unsigned int call_id) {
    VXN_LOG("Async Task", DBG) << "Async task. " << text << ".";
    vxn::set_last_error(code);
    deliver_answer(boards::ERR, call_id, {0});
}

}  // namespace

void AsyncTask::operator()() const {
    VXN_LOG("Lan resolver", TRC) << "Getting async task mutex.";
    vxn::LockGuard<vxn::Mutex> lock(globals::async_task_mutex);
    VXN_LOG("Lan resolver", TRC) << "Async task mutex retrieved.";
    VXN_LOG("Async Task", DBG) << "Async task. Launched asynchronous task on a separate thread.";
    try {
        const boards::result answer = function_();
        VXN_LOG("Async Task", DBG) << "Async task. Function returned.";
        deliver_answer(answer.first, call_id_, answer.second);
        VXN_LOG("Async Task", DBG) << "Async task. Answer added to queue.";
    } catch (...) {
        // Every failure gets its error answer: without one the application
        // would wait for ever.
        const vxn::failure f = vxn::current_failure();
        fail(failure_text(f), vxn::code_for(f, {vxn::error_site::task}), call_id_);
    }
}

void launch_task(AsyncTask::function_type function, unsigned int call_id) {
    // The previous task ends before this one starts: started together, the
    // new task could win the task lock and answer before the older one. The
    // wait asks the caller's give-up test between slices; giving up leaves
    // the previous task running and launches nothing.
    if (globals::pending_futures.valid())
        while (globals::pending_futures.wait_for(vxn::give_up_poll) != std::future_status::ready)
            vxn::give_up_point();
    std::future<void> started;
    try {
        // Only a thread of its own: a deferred task would never run, since
        // nobody waits on its future.
        started = std::async(std::launch::async, AsyncTask(std::move(function), call_id));
    } catch (const std::system_error&) {
        throw task_launch_error();
    }
    globals::pending_futures = std::move(started);
}
