#include "vxnsim/sim_chain.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "chain_records.h"
#include "change_signal.h"
#include "data_generator.h"
#include "delayed_answers.h"
#include "output_queue.h"
#include "session.h"
#include "stream_writer.h"
#include "vxn/asio.h"
#include "vxn/thread_safety.h"
#include "vxnsim/acquisition.h"
#include "vxnsim/wire.h"

namespace vxnsim {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Ties the parts together: the session (connections, on the I/O thread), the
// output queue with its stream writer, the data generator (its own thread),
// the request side (the boards' model and the request log) and the records.
//
// Locks, outermost first: lifecycle_mutex_, model_mutex_, then the leaf locks
// of the parts (records, output queue, generator, change signal), none of
// which is held while another lock is taken.
class SimChain::Impl final : private SessionEvents {
  public:
    explicit Impl(const ChainOptions& o);
    ~Impl() override;

    void start() EXCLUDES(lifecycle_mutex_, model_mutex_);
    void stop() EXCLUDES(lifecycle_mutex_, model_mutex_);
    bool serving() const EXCLUDES(lifecycle_mutex_);

    // ---- for SimChain's inspection and control (any thread) ----
    template <class F>
    auto with_model(F f) const EXCLUDES(model_mutex_) {
        vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
        return f(model_);
    }
    template <class F>
    auto with_model(F f) EXCLUDES(model_mutex_) {
        vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
        return f(model_);
    }
    std::vector<Request> requests() const EXCLUDES(model_mutex_);
    ChainRecords& records() { return records_; }
    const ChainRecords& records() const { return records_; }
    DataGenerator& generator() { return generator_; }
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout) const;
    void enqueue(OutItem&& item) { queue_.push(std::move(item)); }
    // Has the I/O thread apply refused ports and pending drop requests.
    void post_controls();
    void request_drop();
    bool close_connection(unsigned port, bool reset);
    void set_requests_unread(bool unread);

  private:
    // ---- SessionEvents (I/O thread) ----
    void session_started() override;
    void session_ended(const char* why) override;
    void requests_arrived(std::vector<Request>& requests, uint64_t malformed,
                          const std::string& problem) override;
    void connection_writable() override { pump(); }
    void log(const std::string& message) override;

    // ---- I/O thread ----
    void close_all();
    void apply_controls();
    void handle_requests(std::vector<Request>& requests) EXCLUDES(model_mutex_);
    void handle_request(Request& request, const ChainFaults& faults) REQUIRES(model_mutex_);
    void answer(std::vector<uint8_t>&& frame, std::chrono::milliseconds delay);
    void start_acquisition_locked() REQUIRES(model_mutex_);
    void launch_locked(std::vector<BoardPlan> plans) REQUIRES(model_mutex_);
    void reset_locked() REQUIRES(model_mutex_);
    void flush_queue() EXCLUDES(model_mutex_);
    // The stream writer's pass: queue to stripes to connections.
    void pump() EXCLUDES(model_mutex_);
    void account(const WriterPass& pass) EXCLUDES(model_mutex_);
    // Has the I/O thread pump once for everything queued by then.
    void wake();

    // ---- any thread ----
    void end_acquisition_locked() REQUIRES(model_mutex_);
    void discard_locked(const std::deque<OutItem>& dropped) REQUIRES(model_mutex_);
    // The generator finished an acquisition (generator thread).
    void acquisition_finished(bool aborted) EXCLUDES(model_mutex_);

    const ChainOptions options_;

    mutable vxn::Mutex lifecycle_mutex_ ACQUIRED_BEFORE(model_mutex_);
    bool serving_ GUARDED_BY(lifecycle_mutex_) = false;

    mutable vxn::Mutex model_mutex_ ACQUIRED_AFTER(lifecycle_mutex_);
    ChainModel model_ GUARDED_BY(model_mutex_);
    std::vector<Request> requests_ GUARDED_BY(model_mutex_);
    // A run command that came while the previous acquisition was still
    // sending its last data: it runs as soon as that data has left.
    std::optional<std::vector<BoardPlan>> pending_start_ GUARDED_BY(model_mutex_);

    ChainRecords records_;
    ChangeSignal changes_;
    OutputQueue queue_;
    DataGenerator generator_;
    std::atomic<bool> drop_requested_{false};

    // Outlives start() and stop(), so that anyone may post to it at any
    // time; what is posted while the chain is stopped runs at the next start.
    // Declared before the session and the delayed answers: they must be
    // destroyed before it. Only the I/O thread runs it, hence the hint 1.
    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::atomic<bool> pump_posted_{false};
    std::thread io_thread_;

    // I/O thread only.
    Session session_;
    StreamWriter writer_;
    WriterPass pass_;
    DelayedAnswers delayed_;

    // ---- the stream held after an answer (SimChain::hold_after_next_answer) ----
  public:
    void hold_after_next_answer() { writer_.hold_after_next_frame(); }
    // On the I/O thread, which places the stream, with a pass at once for
    // what waited behind the hold; in force when it returns, so that a hold
    // asked for next is not cancelled by this release.
    void release_stream() EXCLUDES(lifecycle_mutex_) {
        if (!serving()) {
            writer_.release_hold();  // no I/O thread runs
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        asio::post(io_, [this, done] {
            writer_.release_hold();
            pump();
            done->set_value();
        });
        // Bounded: a chain stopped meanwhile runs the release at its next start.
        done->get_future().wait_for(std::chrono::seconds(5));
    }
    bool stream_held() const { return writer_.held(); }
};

// ======================================================================
// construction, start, stop

SimChain::Impl::Impl(const ChainOptions& o)
    : options_(o),
      model_(o),
      records_(o.boards),
      queue_([this] { wake(); }),
      generator_(o, queue_, records_, [this](bool aborted) { acquisition_finished(aborted); }),
      session_(io_, o.ip, *this),
      writer_(queue_),
      delayed_(io_, [this](std::vector<uint8_t>&& frame) {
          if (!session_.closing()) {
              OutItem item;
              item.kind = OutItem::Kind::frame;
              item.bytes = std::move(frame);
              queue_.push(std::move(item));
          }
      }) {}

SimChain::Impl::~Impl() {
    stop();
}

void SimChain::Impl::start() {
    vxn::LockGuard<vxn::Mutex> life(lifecycle_mutex_);
    if (serving_) {
        return;
    }
    validate(options_);
    // Opened here rather than on the I/O thread so that a busy port fails
    // start() itself.
    session_.open_listeners(records_.faults().refused_ports);
    records_.set_listening(session_.listening());
    session_.set_closing(false);
    io_.restart();
    // Keeps run() going while nothing is pending, e.g. with every port refused.
    work_.emplace(asio::make_work_guard(io_));
    session_.start_accepting();
    io_thread_ = std::thread([this] { io_.run(); });
    generator_.start_thread();
    serving_ = true;
}

void SimChain::Impl::stop() {
    vxn::LockGuard<vxn::Mutex> life(lifecycle_mutex_);
    if (!serving_) {
        return;
    }
    session_.set_closing(true);
    generator_.shut_down();
    // run() returns once the operations that close_all() cancels have
    // completed; every handler sees the session closing and starts nothing new.
    asio::post(io_, [this] { close_all(); });
    io_thread_.join();
    generator_.join();
    {
        vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
        generator_.forget_job();
        pending_start_.reset();
        records_.set_listening({});
        // The generator was joined mid-acquisition: it is over.
        end_acquisition_locked();
    }
    queue_.drop_all();
    serving_ = false;
    changes_.notify();
}

bool SimChain::Impl::serving() const {
    vxn::LockGuard<vxn::Mutex> life(lifecycle_mutex_);
    return serving_;
}

void SimChain::Impl::close_all() {
    session_.close();
    delayed_.clear();
    work_.reset();
}

// ======================================================================
// small shared helpers

void SimChain::Impl::wake() {
    // One pending pass is enough: it takes everything queued by then.
    if (!pump_posted_.exchange(true)) {
        asio::post(io_, [this] {
            pump_posted_ = false;
            pump();
        });
    }
}

void SimChain::Impl::post_controls() {
    asio::post(io_, [this] { apply_controls(); });
}

void SimChain::Impl::request_drop() {
    drop_requested_ = true;
    post_controls();
}

bool SimChain::Impl::close_connection(unsigned port, bool reset) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> closed = done->get_future();
    asio::post(io_, [this, port, reset, done] {
        const bool had = !session_.closing() && session_.close_one(port, reset);
        if (had) {
            log("connection to port " + std::to_string(wire::first_port + port) +
                (reset ? " reset" : " closed"));
        }
        done->set_value(had);
        changes_.notify();
    });
    return closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready && closed.get();
}

void SimChain::Impl::set_requests_unread(bool unread) {
    asio::post(io_, [this, unread] {
        if (!session_.closing()) {
            session_.set_requests_unread(unread);
        }
    });
}

void SimChain::Impl::log(const std::string& message) {
    if (options_.log_to_stderr) {
        std::fprintf(stderr, "vxn-dpp-sim %s: %s\n", options_.ip.c_str(), message.c_str());
    }
}

std::vector<Request> SimChain::Impl::requests() const {
    vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
    return requests_;
}

bool SimChain::Impl::wait_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) const {
    return changes_.wait_until(condition, Clock::now() + timeout);
}

// ======================================================================
// acquisitions (any thread)

void SimChain::Impl::acquisition_finished(bool aborted) {
    if (!aborted) {
        // The acquisition ends when the stream writer has passed its last data.
        OutItem end;
        end.kind = OutItem::Kind::acquisition_end;
        queue_.push(std::move(end));
        return;
    }
    {
        vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
        end_acquisition_locked();
    }
    changes_.notify();
}

void SimChain::Impl::end_acquisition_locked() {
    if (records_.end_acquisition()) {
        for (unsigned b = 0; b < model_.boards(); ++b) {
            model_.board(b).set_running(false);
        }
    }
}

void SimChain::Impl::discard_locked(const std::deque<OutItem>& dropped) {
    // Dropped data is lost, but an acquisition whose end was among it has
    // still ended.
    for (const OutItem& item : dropped) {
        if (item.kind == OutItem::Kind::acquisition_end) {
            end_acquisition_locked();
        }
    }
}

// ======================================================================
// session events and controls (I/O thread)

void SimChain::Impl::session_started() {
    records_.session_connected();
    log("session connected");
    changes_.notify();
    pump();
}

void SimChain::Impl::session_ended(const char* why) {
    flush_queue();
    records_.session_closed();
    if (why) {
        log(std::string("session closed: ") + why);
    }
    changes_.notify();
}

void SimChain::Impl::flush_queue() {
    const std::deque<OutItem> dropped = queue_.drop_all();
    vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
    discard_locked(dropped);
}

void SimChain::Impl::apply_controls() {
    if (session_.closing()) {
        return;
    }
    const Listening refused = records_.faults().refused_ports;
    if (drop_requested_.exchange(false)) {
        session_.end("connections dropped on request");
    }
    session_.apply_refusals(refused);
    if (records_.set_listening(session_.listening())) {
        changes_.notify();
    }
}

// ======================================================================
// requests (I/O thread)

void SimChain::Impl::requests_arrived(std::vector<Request>& requests, uint64_t malformed,
                                      const std::string& problem) {
    if (malformed != 0) {
        records_.count_malformed(malformed);
        log("malformed request ignored: " + problem);
        changes_.notify();
    }
    handle_requests(requests);
    // A reset cuts padding straight into the stripes, past the queue.
    pump();
}

void SimChain::Impl::handle_requests(std::vector<Request>& requests) {
    if (requests.empty()) {
        return;
    }
    for (Request& r : requests) {
        const ChainFaults faults = records_.faults();
        vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
        handle_request(r, faults);
    }
    changes_.notify();
}

void SimChain::Impl::handle_request(Request& request, const ChainFaults& faults) {
    model_.silence = faults.silence;
    model_.write_answer_word = faults.write_answer;
    model_.acknowledge_reads = faults.read_acknowledged;
    ChainModel::Outcome outcome = model_.handle(request);
    requests_.push_back(std::move(request));
    records_.count_request();
    if (outcome.answer) {
        answer(std::move(*outcome.answer), faults.answer_delay);
    }
    if (outcome.reset) {
        reset_locked();
    } else if (outcome.command == Board::Command::start) {
        start_acquisition_locked();
    } else if (outcome.command == Board::Command::stop && records_.acquiring()) {
        generator_.stop_acquisition();
    }
}

void SimChain::Impl::answer(std::vector<uint8_t>&& frame, std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
        delayed_.hold(Clock::now() + delay, std::move(frame));
        return;
    }
    OutItem item;
    item.kind = OutItem::Kind::frame;
    item.bytes = std::move(frame);
    queue_.push(std::move(item));
}

void SimChain::Impl::start_acquisition_locked() {
    std::vector<BoardPlan> plans;
    for (unsigned b = 0; b < model_.boards(); ++b) {
        plans.push_back(plan_from_registers(b, model_.board(b)));
    }
    if (records_.acquiring()) {
        // A board that is still finishing a stopped acquisition takes the
        // run command for when it is done; one that is running ignores it.
        if (generator_.stopping()) {
            pending_start_ = std::move(plans);
        }
        return;
    }
    launch_locked(std::move(plans));
}

void SimChain::Impl::launch_locked(std::vector<BoardPlan> plans) {
    for (unsigned b = 0; b < model_.boards(); ++b) {
        model_.board(b).set_running(!plans[b].disabled);
    }
    records_.begin_acquisition();
    generator_.begin(std::move(plans));
}

void SimChain::Impl::reset_locked() {
    // The chain stops at once, without last data; what was not sent is lost,
    // and one stripe of padding lets the host's reader skip what it was in.
    pending_start_.reset();
    if (records_.acquiring() || generator_.has_job()) {
        generator_.abandon();
    }
    for (unsigned b = 0; b < model_.boards(); ++b) {
        model_.board(b).poke(reg::ACQ_CONTROL, 0);
    }
    delayed_.clear();
    discard_locked(queue_.drop_all());
    if (session_.complete()) {
        session_.stripes().pad_full_stripe();
    }
}

// ======================================================================
// the stream writer's pass (I/O thread)

void SimChain::Impl::pump() {
    if (session_.closing() || !session_.complete()) {
        return;
    }
    writer_.fill(session_.stripes(), session_.bytes_in_flight(), records_.faults(), pass_);
    session_.start_writes();
    account(pass_);
}

void SimChain::Impl::account(const WriterPass& pass) {
    bool changed = records_.count_sent(pass.counted, session_.stripes().stripes_completed());
    if (pass.acquisition_ended) {
        vxn::LockGuard<vxn::Mutex> lk(model_mutex_);
        end_acquisition_locked();
        if (pending_start_) {
            std::vector<BoardPlan> plans = std::move(*pending_start_);
            pending_start_.reset();
            launch_locked(std::move(plans));
        }
        changed = true;
    }
    if (changed) {
        changes_.notify();
    }
}

// ======================================================================
// SimChain

SimChain::SimChain(ChainOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
    if (options_.memory_full)
        set_memory_full(true);
}

SimChain::~SimChain() {
    stop();
}

void SimChain::start() {
    impl_->start();
}
void SimChain::stop() {
    impl_->stop();
}

bool SimChain::serving() const {
    return impl_->serving();
}

ChainSnapshot SimChain::snapshot() const {
    return impl_->records().snapshot();
}

std::vector<Request> SimChain::requests() const {
    return impl_->requests();
}

std::size_t SimChain::request_count() const {
    return snapshot().requests;
}

std::vector<ParamCommit> SimChain::param_commits(unsigned board) const {
    return impl_->with_model([&](const ChainModel& m) { return m.board(board).param_commits(); });
}

uint32_t SimChain::register_value(unsigned board, uint8_t address) const {
    return impl_->with_model([&](const ChainModel& m) { return m.board(board).read(address); });
}

std::vector<uint8_t> SimChain::flash(unsigned board, uint32_t offset, uint32_t length) const {
    return impl_->with_model(
        [&](const ChainModel& m) { return m.board(board).flash().read(offset, length); });
}

std::vector<uint32_t> SimChain::net_words(unsigned board) const {
    return impl_->with_model([&](const ChainModel& m) { return m.board(board).net_words(); });
}

DataCounters SimChain::sent(unsigned board) const {
    return snapshot().sent.at(board);
}

DataCounters SimChain::sent_total() const {
    return snapshot().sent_total();
}

uint64_t SimChain::malformed_requests() const {
    return snapshot().malformed_requests;
}

uint64_t SimChain::stripes_sent() const {
    return snapshot().stripes_sent;
}

bool SimChain::connected() const {
    return snapshot().connected;
}

bool SimChain::listening(uint16_t port) const {
    if (port < wire::first_port || port >= wire::first_port + wire::port_count) {
        return false;
    }
    return snapshot().listening[port - wire::first_port];
}

uint64_t SimChain::sessions() const {
    return snapshot().sessions;
}

unsigned SimChain::acquisitions_started() const {
    return snapshot().acquisitions_started;
}

unsigned SimChain::acquisitions_ended() const {
    return snapshot().acquisitions_ended;
}

bool SimChain::acquiring() const {
    return snapshot().acquiring;
}

bool SimChain::wait_until(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) const {
    return impl_->wait_until(condition, timeout);
}

bool SimChain::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return request_count() >= count; }, timeout);
}

bool SimChain::wait_connected(std::chrono::milliseconds timeout) const {
    return wait_until([&] { return connected(); }, timeout);
}

bool SimChain::wait_acquisition_end(std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            const ChainSnapshot s = snapshot();
            return s.acquisitions_started > 0 && s.acquisitions_ended == s.acquisitions_started;
        },
        timeout);
}

void SimChain::inject_raw(std::vector<uint8_t> bytes) {
    OutItem item;
    item.kind = OutItem::Kind::raw;
    item.bytes = std::move(bytes);
    impl_->enqueue(std::move(item));
}

void SimChain::inject_frame(uint8_t code, uint8_t board, const std::vector<uint8_t>& payload,
                            uint8_t packet_id) {
    OutItem item;
    item.kind = OutItem::Kind::frame;
    item.bytes = wire::make_frame_bytes(code, board, packet_id, payload);
    impl_->enqueue(std::move(item));
}

void SimChain::load_flash(unsigned board, uint32_t offset, const std::vector<uint8_t>& bytes) {
    impl_->with_model([&](ChainModel& m) { m.board(board).flash().load(offset, bytes); });
}

void SimChain::poke_register(unsigned board, uint8_t address, uint32_t value) {
    impl_->with_model([&](ChainModel& m) { m.board(board).poke(address, value); });
}

void SimChain::set_silence(Silence silence) {
    impl_->records().set_silence(silence);
}

void SimChain::set_write_answer(std::optional<uint32_t> word) {
    impl_->records().set_write_answer(word);
}

void SimChain::set_read_acknowledged(bool on) {
    impl_->records().set_read_acknowledged(on);
}

void SimChain::set_answer_delay(std::chrono::milliseconds delay) {
    impl_->records().set_answer_delay(delay);
}

void SimChain::set_port_refused(uint16_t port, bool refused) {
    if (port < wire::first_port || port >= wire::first_port + wire::port_count) {
        throw std::invalid_argument("a chain serves ports 8000 to 8003 only");
    }
    impl_->records().set_port_refused(port - wire::first_port, refused);
    impl_->post_controls();
    // The I/O thread opens or closes the listener; the caller's next connect
    // must already meet the new state.
    if (serving()) {
        wait_until([&] { return listening(port) == !refused; }, std::chrono::seconds(5));
    }
}

void SimChain::drop_connections() {
    impl_->request_drop();
}

bool SimChain::close_connection(uint16_t port, bool reset) {
    if (port < wire::first_port || port >= wire::first_port + wire::port_count) {
        throw std::invalid_argument("no such port: " + std::to_string(port));
    }
    return impl_->close_connection(port - wire::first_port, reset);
}

void SimChain::set_requests_unread(bool unread) {
    impl_->set_requests_unread(unread);
}

void SimChain::set_memory_full(bool on) {
    impl_->records().set_memory_full(on);
}

void SimChain::skip_packet_count(std::optional<unsigned> board) {
    impl_->generator().skip_packet_count(board);
}

void SimChain::set_garbage_between_frames(bool on) {
    impl_->records().set_garbage_between_frames(on);
}

void SimChain::set_split_frames(bool on, unsigned bytes_before) {
    if (on && (bytes_before == 0 || bytes_before >= wire::stripe_size)) {
        throw std::invalid_argument("split offset must be inside a stripe");
    }
    impl_->records().set_split_frames(on, bytes_before);
}

const std::vector<uint8_t>& SimChain::garbage_bytes() {
    return garbage_between_frames();
}

// ---- the stream held after an answer ----

void SimChain::hold_after_next_answer() {
    impl_->hold_after_next_answer();
}

void SimChain::release_stream() {
    impl_->release_stream();
}

bool SimChain::stream_held() const {
    return impl_->stream_held();
}

}  // namespace vxnsim
