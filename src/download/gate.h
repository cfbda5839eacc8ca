// The one gate every request of a run passes: chapter pages, their next pages and retries alike.
// It bounds the requests in flight and spaces their starts, measured where a request is sent (not
// where a row is handed to a worker, which a late-woken worker would make meaningless), and it
// listens to the site: a refusal (429, 503) slows the pace down, and it speeds up again slowly,
// never back past a pace that drew a refusal within the last minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "net/fetch.h"

namespace ravelkin {

struct GateSettings {
  int limit = 10;                              // requests in flight, at most
  std::chrono::milliseconds pause{100};        // between two starts, never less
  std::chrono::milliseconds slowest{5000};     // a refusal never slows the pace past this
  std::chrono::milliseconds memory{60000};     // how long a refused pace stays forbidden
  double recovery = 0.05;                      // share of the pause given back per success
  double margin = 1.05;                        // how far above a refused pace the pace stays
};

class RequestGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestGate(GateSettings settings = {});
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // One request's place in the gate, held while the request is in flight. Report how the site
  // answered before it goes; a pass dropped without a report counts as neither.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_), pause_(other.pause_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    void accepted();  // the site answered (whatever the answer, bar a refusal)
    void refused();   // 429 or 503: the site asks for a slower pace

   private:
    friend class RequestGate;
    Pass(RequestGate* gate, std::chrono::milliseconds pause) : gate_(gate), pause_(pause) {}
    RequestGate* gate_;
    std::chrono::milliseconds pause_;  // the pace this request was sent at
  };

  // Waits until a request may start: fewer than `limit` in flight and the current pause gone by
  // since the previous start. Nothing when stop was requested meanwhile.
  std::optional<Pass> enter(std::stop_token stop);

  // The current pause between starts.
  std::chrono::milliseconds pause() const;
  // When each request was let through, in order: the gate's own record, for tests and reports.
  std::vector<Clock::time_point> starts() const;
  int inFlight() const;
  int refusals() const;

 private:
  void leave(std::chrono::milliseconds pause, int outcome);  // 0 none, 1 accepted, 2 refused
  std::chrono::milliseconds floorAt(Clock::time_point now);

  const GateSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable_any slotFreed_;
  std::condition_variable_any asleep_;  // notified when a refusal voids the planned slots
  unsigned plan_ = 0;                   // changes whenever it does
  int inFlight_ = 0;
  int refusals_ = 0;
  double pauseMs_;
  Clock::time_point next_{};  // the earliest start of the next request
  std::deque<std::pair<Clock::time_point, std::chrono::milliseconds>> refusedPaces_;
  std::vector<Clock::time_point> starts_;
};

// Sends the request once the gate lets it through (onSend, when given, is called just before)
// and tells the gate how the site answered: 429 and 503 ask for a slower pace, anything else
// counts as an answer. A stop while waiting gives a cancelled response and sends nothing.
FetchResponse fetchThroughGate(RequestGate& gate, const FetchRequest& request,
                               const std::function<void()>& onSend = {});

// A page fetcher whose every request passes the gate; the gate lives as long as the fetcher.
PageFetcher gatedFetcher(std::shared_ptr<RequestGate> gate);

}  // namespace ravelkin
