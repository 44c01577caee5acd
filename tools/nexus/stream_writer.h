// Writes list and list-wave data into a File while the acquisition runs, on
// a thread of its own: the reader hands over blocks through a bounded queue
// and never waits on the disk unless the queue is full, which slows the
// reader (and, through the library's stores, the boards' stream) rather than
// losing anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nexus_file.h"

namespace vxnnexus {

class StreamWriter {
  public:
    // Takes the file (every board already added). `max_queued_bytes` bounds
    // what waits for the disk; the file is flushed at least every
    // `flush_every`.
    StreamWriter(std::unique_ptr<File> file, bool listwave, unsigned int samples_per_event,
                 std::size_t max_queued_bytes = 64u << 20,
                 std::chrono::milliseconds flush_every = std::chrono::milliseconds(500));
    ~StreamWriter();  // stops the thread; what was queued is written
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Queues one block of `board`; blocks while the queue is full. Throws
    // Error once the writer has failed (the disk full, say): the reader then
    // stops the acquisition.
    void push(BoardKey board, std::vector<uint64_t> block);

    // The first failure of the writer thread, "" while there is none.
    std::string failure() const;

    // Waits until everything queued is written and flushed, stops the thread
    // and gives the file back for the data written at the end. Throws Error
    // when the writer failed.
    std::unique_ptr<File> close();

    uint64_t written_units() const;  // units (events, samples) appended so far

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vxnnexus
