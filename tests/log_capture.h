// Captures the records the library logs in this process, for tests that check
// what was logged: every record goes to memory while a captured_log lives.
//
// The logging core is process-wide: one captured_log at a time, and the
// records of every thread of the process are captured.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "Boost_Log.h"

namespace logtest {

struct log_entry {
    std::string channel;
    int severity;  // -1 when the record has none
    std::string message;
};

class capture_backend;

class captured_log {
  public:
    // Adds a sink that keeps every record and switches the library's logging
    // on; the destructor undoes both.
    captured_log();
    ~captured_log();
    captured_log(const captured_log&) = delete;
    captured_log& operator=(const captured_log&) = delete;

    // Every record so far, in the order logged.
    std::vector<log_entry> entries() const;
    // Records on `channel` at `severity` whose text starts with `prefix`.
    std::vector<std::string> find(const std::string& channel, severity_level severity,
                                  const std::string& prefix) const;
    std::size_t count(const std::string& channel, severity_level severity,
                      const std::string& prefix) const;

  private:
    boost::shared_ptr<capture_backend> backend_;
    boost::shared_ptr<void> sink_;
};

}  // namespace logtest
