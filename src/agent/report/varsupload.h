// Uploads the database server's settings to the service: maps of name to
// value arrive on the variables queue, are gathered into one pending batch,
// and the batch is uploaded once the changes have settled (5 quiet seconds,
// postponed by at most 10 change batches). A failed upload keeps the batch
// and is retried every 300 to 899 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/health/checkin.h"
#include "agent/runtime/loop_thread.h"
#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "core/ticker.h"

namespace hm::agent::report {

using VarsQueue = Chan<api::StringMap>;

// The variables queue: capacity 10.
VarsQueue NewVarsCh();

// Anything that can report variables for a host (the hosts service's
// ReportVariables operation).
using VarsClient = std::function<api::Outcome(uint64_t host, const api::StringMap& vars)>;
// The hosts service of client.
VarsClient HostsOf(std::shared_ptr<api::Client> client);

// Change batches that may postpone one upload.
inline constexpr int kMaxRearms = 10;

// The state of one uploader, driven by SendVarsToAPI's loop (or a test)
// with what arrives. The subscription's ticks are switched off while nothing
// is pending.
class Uploader {
 public:
  // draw gives the random part (0..599) of the retry period; empty: uniform.
  Uploader(VarsClient client, uint64_t hostID, polytick::Subscriber sub,
           std::shared_ptr<health::checkin::State> state, bool onlyChanged, std::function<int()> draw = {});

  // A map from the queue: merged into the cache and the batch; a change
  // re-arms the upload 5 ticks ahead while fewer than kMaxRearms batches
  // did since the last attempt.
  void OnVars(const api::StringMap& vars);
  // The queue ended. False when the task is finished (nothing pending).
  bool OnQueueClosed();
  // A tick: uploads the batch if there is one. False when the task is
  // finished (sent after the queue ended).
  bool OnTick();
  // The ticker stopped; warns about what stays unsent.
  void OnTickerStopped();

  const api::StringMap& Pending() const { return batch_; }
  int Rearms() const { return rearms_; }

 private:
  VarsClient client_;
  uint64_t hostID_;
  polytick::Subscriber sub_;
  std::shared_ptr<health::checkin::State> state_;
  bool onlyChanged_;
  std::function<int()> draw_;
  api::StringMap batch_;
  int rearms_ = 0;
  bool queueClosed_ = false;
};

// The uploader task: check-in and subscription "SendVarsToAPI" on ticker,
// ticks off until something is pending. Ends when the queue has ended and
// nothing is pending, or when the ticker stops. SendVarsToAPI runs it on the
// calling thread (on a loop of its own) and returns then; GoSendVarsToAPI
// starts it on thread, where a fault closes it and starts it anew.
void SendVarsToAPI(VarsQueue queue, VarsClient client, uint64_t hostID, std::shared_ptr<polytick::Ticker> ticker,
                   bool onlyChanged);
void GoSendVarsToAPI(runtime::LoopThread& thread, VarsQueue queue, VarsClient client, uint64_t hostID,
                     std::shared_ptr<polytick::Ticker> ticker, bool onlyChanged);

// Test hook only: forgets the last-seen cache and the hammered notice.
void ResetForTest();

}  // namespace hm::agent::report
