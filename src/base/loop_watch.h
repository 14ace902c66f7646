// LoopWatch: a queue or a signal seen from the event loop. The loop calls
// onReady on its thread whenever the source may have something to take: after
// an item is queued, when the source closes, and once when the watch starts.
// Wake-ups that come before onReady has run are folded into one call, so
// onReady takes everything there is (TryRecv until Empty) and reads Closed.
//
//   hm::LoopWatch watch(loop, "SendToAggregator", samples, [&] {
//     while (auto s = samples.TryRecv()) sender.OnSample(std::move(*s), now);
//   });
//
// A send from the loop thread costs no system call (a due timer, run in the
// same turn); one from another thread posts to the loop, once until onReady
// has run. Built and destroyed on the loop thread (or while no thread runs
// the loop); once destroyed, onReady is never called again, whatever other
// threads still send.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/chan.h"
#include "base/loop.h"
#include "base/signal.h"

namespace hm {

class LoopWatch {
 public:
  template <typename T>
  LoopWatch(Loop& loop, std::string_view name, const Chan<T>& queue, std::function<void()> onReady)
      : LoopWatch(loop, name, std::shared_ptr<chan_detail::WaitSource>(queue.state_), std::move(onReady)) {}
  LoopWatch(Loop& loop, std::string_view name, const Signal& signal, std::function<void()> onReady)
      : LoopWatch(loop, name, std::shared_ptr<chan_detail::WaitSource>(signal.state_), std::move(onReady)) {}
  ~LoopWatch();
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

 private:
  struct State;
  LoopWatch(Loop& loop, std::string_view name, std::shared_ptr<chan_detail::WaitSource> source,
            std::function<void()> onReady);

  std::shared_ptr<State> state_;
};

}  // namespace hm
