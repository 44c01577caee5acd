/*
 * Sends every Boost.Log record of the process into memory while a captured_log lives. Its
 * constructor wraps a capture_backend in a synchronous sink, registers it with the logging core
 * and switches logging on; the destructor clears the library's flag and removes the sink. The
 * backend turns each record into a log_entry and appends it under a mutex, so records from any
 * thread end up in one vector in arrival order. entries() returns a copy of that vector, and find
 * and count filter the copy by channel, severity and message prefix.
 */
#include "log_capture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <mutex>

namespace logtest {

namespace logging = boost::log;

class capture_backend
    : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
  public:
    void consume(const logging::record_view& rec) {
        // These defaults stay when a record lacks an attribute: empty channel, severity -1 and
        // empty message.
        log_entry e{"", -1, ""};
        if (auto channel = logging::extract<std::string>("Channel", rec)) {
            e.channel = *channel;
        }
        // extract gives an empty result when the attribute is missing or holds another type, so
        // such a record keeps severity -1.
        if (auto level = logging::extract<severity_level>("Severity", rec)) {
            e.severity = static_cast<int>(*level);
        }
        if (auto message = logging::extract<std::string>("Message", rec)) {
            e.message = *message;
        }
        // The mutex guards the vector against entries() copying it from another thread while a
        // record is appended.
        std::lock_guard<std::mutex> l(mutex_);
        entries_.push_back(e);
    }
    std::vector<log_entry> entries() {
        std::lock_guard<std::mutex> l(mutex_);
        // Returns a copy, so callers can iterate over it without holding the lock while logging
        // goes on.
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::vector<log_entry> entries_;
};

using capture_sink = logging::sinks::synchronous_sink<capture_backend>;

captured_log::captured_log() : backend_(boost::make_shared<capture_backend>()) {
    auto sink = boost::make_shared<capture_sink>(backend_);
    // The sink is kept as shared_ptr<void> so the header needs no sink types; the destructor casts
    // it back.
    sink_ = sink;
    logging::core::get()->add_sink(sink);
    logging::core::get()->set_logging_enabled(true);
    vxn_log_enabled = true;
}

captured_log::~captured_log() {
    vxn_log_enabled = false;
    // remove_sink needs the same sink object that was added, cast back to its own type.
    logging::core::get()->remove_sink(boost::static_pointer_cast<capture_sink>(sink_));
}

std::vector<log_entry> captured_log::entries() const {
    return backend_->entries();
}

std::vector<std::string> captured_log::find(const std::string& channel, severity_level severity,
                                            const std::string& prefix) const {
    std::vector<std::string> found;
    for (const log_entry& e : backend_->entries()) {
        // With an empty prefix every message matches; a message shorter than the prefix compares
        // unequal.
        if (e.channel == channel && e.severity == severity &&
            e.message.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(e.message);
        }
    }
    return found;
}

std::size_t captured_log::count(const std::string& channel, severity_level severity,
                                const std::string& prefix) const {
    return find(channel, severity, prefix).size();
}

}  // namespace logtest
