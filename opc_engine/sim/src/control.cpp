// The control record and the fault task: switch changes from the engine, applied at once or by a
// new server instance.

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"

namespace opc_engine::sim {

namespace {
constexpr std::string_view kControlTarget = "opc_engine::sim::faults";
}

// Held through a shared pointer, so a wake-up already posted to the executor still finds the
// queue's waiters when the control object is gone.
struct SimControl::Channel {
  std::mutex mutex;
  std::deque<ControlMsg> queue;
  bool closed = false;
  // Touched on the simulator's executor only.
  lumvar::async::WaitQueue waiters;
};

SimControl::SimControl(std::string url, std::shared_ptr<FaultCell> faults, asio::any_io_executor executor)
    : url_(std::move(url)), faults_(std::move(faults)), executor_(std::move(executor)),
      channel_(std::make_shared<Channel>()) {}

// May be called from any thread, as the queue has its own lock. After close_receiver the message
// is dropped without notice.
void SimControl::send(ControlMsg msg) {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) return;
    channel_->queue.push_back(msg);
  }
  // The wake-up runs on the simulator's thread, after any receive that is about to wait.
  asio::post(executor_, [ch = channel_] { ch->waiters.notify_all(); });
}

// The fault is stored before the message goes out, because the task reads the faults themselves
// and takes only a sequence number from the message. fetch_add returns the old value, so a counter
// at 4 sends 5.
bool SimControl::switch_fault(Fault fault, bool on) {
  if (!faults_->set(fault, on)) return false;
  update_status([](SimStatus& s) { ++s.changes; });
  send(ControlMsg{ControlMsg::Kind::Changed, change_counter_.fetch_add(1) + 1});
  return true;
}

SimStatus SimControl::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Returns at once if the version already differs from the one seen. After a timeout it returns the
// unchanged version, which is how the caller tells the two apart.
std::uint64_t SimControl::wait_status(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(status_mutex_);
  status_changed_.wait_for(lock, timeout, [&] { return status_version_ != seen; });
  return status_version_;
}

// Gives nothing only once the channel is closed. The lock is released before waiting, and the
// queue is checked again after each wake-up because notify_all does not promise a message to each
// waiter.
asio::awaitable<std::optional<ControlMsg>> SimControl::receive() {
  auto ch = channel_;
  while (true) {
    {
      std::lock_guard lock(ch->mutex);
      if (!ch->queue.empty()) {
        ControlMsg m = ch->queue.front();
        ch->queue.pop_front();
        co_return m;
      }
      if (ch->closed) co_return std::nullopt;
    }
    co_await ch->waiters.async_wait(asio::use_awaitable);
  }
}

std::optional<ControlMsg> SimControl::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  ControlMsg m = channel_->queue.front();
  channel_->queue.pop_front();
  return m;
}

// Clears what is still queued, so receive ends at its next check and does not deliver old
// messages.
void SimControl::close_receiver() {
  std::lock_guard lock(channel_->mutex);
  channel_->closed = true;
  channel_->queue.clear();
}

void SimControl::put_instance(std::shared_ptr<ServerInstance> instance) {
  std::lock_guard lock(slot_mutex_);
  instance_ = std::move(instance);
}

std::shared_ptr<ServerInstance> SimControl::take_instance() {
  std::lock_guard lock(slot_mutex_);
  return std::exchange(instance_, nullptr);
}

// The instance is taken out under the slot lock but stopped outside it. Emptying the slot also
// keeps a second caller from stopping it again.
void SimControl::stop_instance() {
  if (auto instance = take_instance()) instance->stop_now();
  update_status([](SimStatus& s) {
    s.stopped = true;
    ++s.changes;
  });
}

namespace {

// Re-samples every periodically refreshed variable now, so that a value fault shows at once.
void apply_at_once(SimControl& control) {
  control.with_instance([](ServerInstance* instance) {
    if (!instance || !instance->node_manager() || !instance->node_manager()->nodes()) return;
    const auto& manager = instance->node_manager();
    std::int64_t t = wall_clock_ms();
    // Rounds down to a multiple of 50 ms, so 1234 becomes 1200.
    t -= t % 50;
    const PlantState plant = manager->nodes()->plant();
    PlantSamplesIter walk(manager->nodes()->variables(), t, plant);
    ValueBatch batch;
    while (auto item = walk.next()) batch.push_back(std::move(*item));
    manager->store(std::move(batch));
  });
}

void delete_rejected(const std::filesystem::path& pki) {
  remove_regular_files(pki / "rejected");
  remove_regular_files(pki / "rejected" / "certs");
}

}  // namespace

// Owns the running server for its whole life: it waits for a change, then either re-samples values
// or replaces the server. On a stop message or a closed channel it shuts the server down and
// closes the receiver last.
asio::awaitable<void> sim_fault_task(std::shared_ptr<ServerInstance> current, std::shared_ptr<SimContext> context,
                                     std::shared_ptr<SimControl> control) {
  while (true) {
    auto msg = co_await control->receive();
    if (!msg || msg->kind == ControlMsg::Kind::Stop) break;
    std::uint64_t seq = msg->seq;
    bool stop = false;
    // Folds a burst of switches into one step: changes 4, 5 and 6 cause at most one restart and
    // are reported as applied up to 6. A stop among them wins.
    while (auto more = control->try_receive()) {
      if (more->kind == ControlMsg::Kind::Stop) {
        stop = true;
        break;
      }
      // The number is drawn before the message is queued, so two threads can queue theirs out of
      // order; the maximum copes with that.
      seq = std::max(seq, more->seq);
    }
    if (stop) break;
    const Tuning want = Tuning::from(control->faults()->faults());
    // An equal tuning means the running server can stay, so only its values need refreshing.
    if (current && current->tuning() == want) {
      apply_at_once(*control);
      control->update_status([&](SimStatus& s) {
        s.applied = std::max(s.applied, seq);
        ++s.changes;
      });
      continue;
    }
    // Withdrawn before the old server stops, and set again only once a new one runs.
    context->set_server_addr(std::nullopt);
    if (current && current->tuning().reject_clients && !want.reject_clients) delete_rejected(context->pki_dir);
    if (current) {
      control->take_instance();
      // The old server has stopped completely before the next one starts.
      co_await current->stop();
      current.reset();
    }
    auto started = co_await ServerInstance::start(context, want, control->faults());
    if (!started) {
      LUMVAR_WARN(kControlTarget, "simulator did not restart", lumvar::log::field("error", started.error().text()));
      control->update_status([&](SimStatus& s) {
        // The change counts as handled even though the start failed, so nobody waits for it
        // forever; last_error tells the difference. With no current server, the next change tries
        // a start again.
        s.applied = std::max(s.applied, seq);
        s.last_error = started.error().text();
        ++s.changes;
      });
      continue;
    }
    current = *started;
    LUMVAR_INFO(kControlTarget, "simulator restarted for a fault switch", lumvar::log::field("want", want.debug_text()));
    control->put_instance(current);
    context->set_server_addr(current->server_addr());
    control->update_status([&](SimStatus& s) {
      s.applied = std::max(s.applied, seq);
      ++s.restarts;
      s.last_error.reset();
      ++s.changes;
    });
  }
  context->set_server_addr(std::nullopt);
  control->take_instance();
  if (current) co_await current->stop();
  control->update_status([](SimStatus& s) {
    s.stopped = true;
    ++s.changes;
  });
  control->close_receiver();
}

}  // namespace opc_engine::sim
