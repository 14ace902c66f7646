#include "net/cancel_watch.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/select.h"
#include "base/thread.h"

namespace hm::net::detail {

namespace {

struct Entry {
  uint64_t id;
  Signal cancel;
  CURLM* multi;
};

struct Watched {
  std::mutex mu;  // guards everything below
  std::vector<Entry> entries;
  Signal changed;  // closed (and replaced) when an entry is added
  uint64_t next_id = 1;
  bool started = false;
};

// Never destroyed: the watching thread outlives static destruction.
Watched& State() {
  static auto* watched = new Watched;
  return *watched;
}

[[noreturn]] void WatchLoop() {
  Watched& w = State();
  for (;;) {
    std::vector<Entry> snapshot;
    Select select;
    {
      std::lock_guard lock(w.mu);
      snapshot = w.entries;
      select.OnSignal(w.changed);
    }
    for (const auto& e : snapshot) select.OnSignal(e.cancel);
    int fired = select.Wait();
    if (fired <= 0) continue;  // the set changed
    uint64_t id = snapshot[static_cast<size_t>(fired - 1)].id;
    std::lock_guard lock(w.mu);
    auto it = std::find_if(w.entries.begin(), w.entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == w.entries.end()) continue;  // its request finished meanwhile
    curl_multi_wakeup(it->multi);
    w.entries.erase(it);
  }
}

}  // namespace

CancelWatch::CancelWatch(const Signal& cancel, CURLM* multi) {
  Watched& w = State();
  std::lock_guard lock(w.mu);
  if (!w.started) {
    w.started = TryGo("hm-http-cancel", &WatchLoop);
  }
  id_ = w.next_id++;
  w.entries.push_back(Entry{id_, cancel, multi});
  w.changed.Close();
  w.changed = Signal();
}

CancelWatch::~CancelWatch() {
  // No wake-up: a finished request's signal left in the watcher's current
  // wait is dropped the next time it looks at the set.
  Watched& w = State();
  std::lock_guard lock(w.mu);
  std::erase_if(w.entries, [&](const Entry& e) { return e.id == id_; });
}

}  // namespace hm::net::detail
