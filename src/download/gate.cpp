#include "download/gate.h"

#include <algorithm>

#include "text/codepage.h"

namespace ravelkin {

using std::chrono::milliseconds;

RequestGate::RequestGate(GateSettings settings)
    : settings_(settings), pauseMs_(static_cast<double>(settings.pause.count())) {}

RequestGate::Pass::~Pass() {
  if (gate_) gate_->leave(pause_, 0);
}

void RequestGate::Pass::accepted() {
  if (gate_) gate_->leave(pause_, 1);
  gate_ = nullptr;
}

void RequestGate::Pass::refused() {
  if (gate_) gate_->leave(pause_, 2);
  gate_ = nullptr;
}

std::optional<RequestGate::Pass> RequestGate::enter(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  slotFreed_.wait(lock, stop, [&] { return inFlight_ < settings_.limit; });
  if (stop.stop_requested()) return std::nullopt;
  ++inFlight_;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point at = std::max(now, next_);
    const milliseconds pause(static_cast<long long>(pauseMs_));
    next_ = at + pause;
    const unsigned plan = plan_;
    // Sleeping for the slot, rather than polling, costs one wake-up per request; only a refusal
    // (which voids every planned slot) or a stop wakes the sleepers early.
    if (at > now) {
      asleep_.wait_until(lock, stop, at, [&] { return plan_ != plan; });
      if (stop.stop_requested()) {
        --inFlight_;
        lock.unlock();
        slotFreed_.notify_one();
        return std::nullopt;
      }
      if (plan_ != plan) continue;  // slower now: take a new slot at the new pace
    }
    starts_.push_back(at);
    return Pass(this, pause);
  }
}

milliseconds RequestGate::floorAt(Clock::time_point now) {
  while (!refusedPaces_.empty() && now - refusedPaces_.front().first > settings_.memory) {
    refusedPaces_.pop_front();
  }
  double floor = static_cast<double>(settings_.pause.count());
  for (const auto& [when, pace] : refusedPaces_) {
    floor = std::max(floor, static_cast<double>(pace.count()) * settings_.margin);
  }
  return milliseconds(static_cast<long long>(
      std::min(floor, static_cast<double>(settings_.slowest.count()))));
}

void RequestGate::leave(milliseconds pause, int outcome) {
  bool replanned = false;
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
    const Clock::time_point now = Clock::now();
    const double slowest = static_cast<double>(settings_.slowest.count());
    if (outcome == 2) {
      ++refusals_;
      refusedPaces_.emplace_back(now, pause);
      // Twice the pace the refused request was sent at: requests already in flight at that pace
      // are refused together, and doubling once for each of them would take the pace to the
      // slowest at once and keep it there for minutes.
      const double slowed = std::max(pauseMs_, static_cast<double>(pause.count()) * 2);
      pauseMs_ = std::min(slowed, slowest);
      // The slower pace holds from now on, also for the starts already planned: they were
      // planned at the pace that was just refused, so they are planned again.
      next_ = now + milliseconds(static_cast<long long>(pauseMs_));
      ++plan_;
      replanned = true;
    } else if (outcome == 1) {
      const double floor = static_cast<double>(floorAt(now).count());
      pauseMs_ = std::max(floor, pauseMs_ * (1.0 - settings_.recovery));
    }
  }
  slotFreed_.notify_one();
  if (replanned) asleep_.notify_all();
}

milliseconds RequestGate::pause() const {
  std::lock_guard lock(mutex_);
  return milliseconds(static_cast<long long>(pauseMs_));
}

std::vector<RequestGate::Clock::time_point> RequestGate::starts() const {
  std::vector<Clock::time_point> starts;
  {
    std::lock_guard lock(mutex_);
    starts = starts_;
  }
  // Recorded as each sleeper leaves, which two sleepers may do in either order.
  std::sort(starts.begin(), starts.end());
  return starts;
}

int RequestGate::inFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

int RequestGate::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

FetchResponse fetchThroughGate(RequestGate& gate, const FetchRequest& request,
                               const std::function<void()>& onSend) {
  std::optional<RequestGate::Pass> pass = gate.enter(request.stop);
  if (!pass) {
    FetchResponse cancelled;
    cancelled.error = utf8ToText("已停止");
    cancelled.errorKind = FetchErrorKind::cancelled;
    return cancelled;
  }
  if (onSend) onSend();
  FetchResponse response = fetch(request);
  // Only the site's own word slows the pace: a challenge page may be a one-off for one page.
  if (response.status == 429 || response.status == 503) {
    pass->refused();
  } else {
    pass->accepted();
  }
  return response;
}

PageFetcher gatedFetcher(std::shared_ptr<RequestGate> gate) {
  return [gate = std::move(gate)](const FetchRequest& request) {
    return fetchThroughGate(*gate, request);
  };
}

}  // namespace ravelkin
