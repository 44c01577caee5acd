#include "AsyncTask.h"

#include <cryptopp/cryptlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <system_error>

#include "Boost_Log.h"
#include "exceptions.h"
#include "globals.h"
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

void fail(const char* text, error_code code, unsigned int call_id) {
    VXN_LOG("Async Task", DBG) << text;
    globals::set_last_error(code);
    deliver_answer(globals::ERR, call_id, {0});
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
    } catch (const boards::comm_error&) {
        fail("Async task. Communication error.", EC_COMMUNICATION, call_id_);
    } catch (const fw_unsupported&) {
        fail("Async task. Fw unsupported.", EC_FW_UNSUPPORTED, call_id_);
    } catch (const std::system_error& e) {
        VXN_LOG("Async Task", DBG) << "Async task. System error. Code:" << e.what();
        globals::set_last_error(EC_COMMUNICATION);
        deliver_answer(globals::ERR, call_id_, {0});
    } catch (const std::runtime_error&) {
        fail("Async task. Runtime error.", EC_COMMUNICATION, call_id_);
    } catch (const std::future_error&) {
        fail("Async task. Future error.", EC_UNMATCHED_ANSWER, call_id_);
    } catch (const std::out_of_range&) {
        fail("Async task. Out range error.", EC_OUT_OF_RANGE, call_id_);
    } catch (const file_not_found&) {
        fail("Async task. File not found.", EC_OUT_OF_RANGE, call_id_);
    } catch (const running_error&) {
        fail("Async task. Running error.", EC_BOARD_RUNNING, call_id_);
    } catch (const bit_error&) {
        // A firmware file for another FPGA, or without the configuration data
        // it declares: without an answer the application would wait for ever.
        fail("Async task. Bitstream error.", EC_RUNTIME, call_id_);
    } catch (const CryptoPP::Exception& e) {
        // A firmware file that cannot be read, was sealed with another
        // passphrase or was altered.
        VXN_LOG("Async Task", DBG) << "Async task. Firmware file error: " << e.what();
        globals::set_last_error(EC_RUNTIME);
        deliver_answer(globals::ERR, call_id_, {0});
    }
    // Other kinds end the task without an answer; they stay in its future.
}

void launch_task(AsyncTask::function_type function, unsigned int call_id) {
    // The previous task ends before this one starts: started together, the
    // new task could win the task lock and answer before the older one.
    if (globals::pending_futures.valid())
        globals::pending_futures.wait();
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
