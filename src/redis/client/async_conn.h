// A Redis connection that never blocks, for an event loop to drive: a
// state machine over a non-blocking socket that connects (TCP or unix
// socket), runs the TLS handshake and AUTH as Conn::Dial does, then writes
// batches of pipelined commands and reads their replies as bytes arrive.
// Errors, their texts and causes are the blocking connection's.
//
// The driver watches fd() level-triggered for Wants(), calls OnReadable /
// OnWritable as the socket becomes ready and OnDeadline once Deadline() has
// come, and re-reads the three after every call (or in the interest
// listener, which runs before any completion).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "redis/client/async_dial.h"
#include "redis/client/conn.h"
#include "redis/client/endpoint.h"
#include "redis/client/resp.h"
#include "redis/client/transport.h"

namespace hm::redis::client {

// What a batch came to, handed to its completion.
struct BatchResult {
  // The batch's failure: the set-up's (dial, TLS, AUTH), a transport or
  // protocol failure, or a deadline passed; the connection is broken then.
  // An error reply to one command is no failure.
  Status status;
  // One reply per command, in order, as Conn::DoPipeline builds them into
  // slots: a refused command's error reply stays in its slot, of type
  // Error, with the password masked. Meaningless on failure. The caller's
  // slots when it gave them, else the connection's, valid during the
  // completion only (move out what is kept).
  std::span<Reply> replies;
  // What the test PING found: Ready, Loading or Busy; Unknown without one
  // or when it got no answer.
  ServerState server = ServerState::Unknown;
  // The failure came before the test PING was answered: the connection was
  // dead (or out of step) when the batch was given to it, so the commands
  // may go again on another one (Conn::OweTest's rule).
  bool test_failed = false;
};

class AsyncConn {
 public:
  using Clock = std::chrono::steady_clock;
  // Socket readiness the connection waits for, as bits.
  enum Events : uint8_t { kNone = 0, kReadable = 1, kWritable = 2 };
  // Runs once per batch, from OnReadable, OnWritable or OnDeadline (never
  // from Submit or Close); it may submit more, or destroy the connection.
  using Completion = std::move_only_function<void(BatchResult&)>;

  struct Options {
    // Time-outs, credentials, TLS and reply bounds, as Conn::Dial takes
    // them: the connect time-out covers connect and handshake; the write
    // time-out runs from when a batch's bytes are first ready to go, the
    // read time-out from when a batch is written until it is answered.
    DialOptions dial;
    // The clock of every deadline; empty: the steady clock.
    std::function<Clock::time_point()> now;
  };

  // One batch of commands: one send, replies read in order.
  struct Request {
    // Copied at Submit.
    std::span<const Command> commands;
    // One slot per command to build the replies into, reusing what they
    // hold (ReplyReader::Next); they must outlive the completion. Empty:
    // the connection's own.
    std::span<Reply> replies;
    // The batch fails, and breaks the connection, when it is not answered
    // by then (on the connection's clock), with the time-out error of the
    // stage it is in ("read tcp A->B: i/o timeout", "dial tcp A: i/o
    // timeout", ...).
    Clock::time_point deadline = Clock::time_point::max();
    // Lead with a test PING in the same send, as a pool does with a
    // connection it lends: see BatchResult::server and test_failed.
    bool test = false;
  };

  // Starts connecting to endpoint; never waits. Batches submitted before
  // the set-up is done go out once it is.
  AsyncConn(Endpoint endpoint, Options options);
  // Closes the socket; completions still queued are dropped unrun.
  ~AsyncConn();
  AsyncConn(const AsyncConn&) = delete;
  AsyncConn& operator=(const AsyncConn&) = delete;

  // Queues a batch and writes what it can at once. A broken connection
  // fails it with the error that broke it (when no batch has had that
  // error yet) or "redis: connection is closed or broken"; like every
  // failure, that is delivered from the next entry point (Deadline() is
  // then due at once). No commands and no test: it succeeds, likewise.
  void Submit(const Request& request, Completion done);

  // The socket to watch; -1 while there is none.
  int fd() const;
  Events Wants() const;
  // When OnDeadline is due: time_point::min() at once, time_point::max()
  // never.
  Clock::time_point Deadline() const;
  void OnReadable();
  void OnWritable();
  void OnDeadline();
  // Runs whenever fd(), Wants() or Deadline() may have changed, before any
  // completion runs, so that the driver's watch follows the connection even
  // when a completion destroys it.
  void SetInterestListener(std::function<void()> listener) { listener_ = std::move(listener); }

  // Set up (connected, TLS and AUTH done) and not broken: a batch goes out
  // at once.
  bool Ready() const { return phase_ == Phase::Open && gate_ == kOpen; }
  // Was set up at some point, broken since or not: a failure after that is
  // the commands', not the set-up's (a pool tells the two apart as a
  // blocking dial and the command after it do).
  bool WasSetUp() const { return setUp_; }
  // Failed or closed: it never works again.
  bool Broken() const { return phase_ == Phase::Broken; }
  // Breaks the connection (TLS close notice, best effort); queued batches
  // fail with "redis: connection is closed or broken".
  void Close();

  // As given ("127.0.0.1:6379", "/run/redis.sock:6379").
  const std::string& address() const { return endpoint_.address; }

 private:
  enum class Phase : uint8_t { Connecting, Handshaking, Open, Broken };
  static constexpr uint64_t kOpen = UINT64_MAX;

  // A batch in flight; its bytes are [start, end) of the stream written.
  struct Batch {
    Completion done;  // empty: the AUTH of the set-up
    std::span<Reply> slots;
    std::vector<Reply> own;
    Clock::time_point deadline = Clock::time_point::max();
    // When it must be answered: set once its last byte is written.
    Clock::time_point read_by = Clock::time_point::max();
    uint64_t start = 0, end = 0;
    size_t received = 0;   // replies to its commands complete
    bool written = false;  // every byte of it has gone out
    bool tested = false;   // it has a test PING
    bool test = false;     // whose answer is still owed
    ServerState server = ServerState::Unknown;
  };
  // A batch done, waiting for its completion to run.
  struct Finished {
    Completion done;
    std::vector<Reply> own;
    BatchResult result;
  };

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  Clock::time_point After(std::chrono::milliseconds limit) const;

  void ContinueDial();
  void Connected(net::Conn socket);
  void ContinueHandshake();
  void Open();
  // Writes what may go now; false once the connection broke.
  bool Flush();
  // Reads what has arrived and hands out the replies; false once broken.
  bool Receive();
  bool Dispatch();
  // The test's answer into b; false once it failed the connection.
  bool Tested(Batch& b);
  // The front batch is answered; false once that broke the connection
  // (an AUTH refused).
  bool Complete();
  // The connection's end: every batch fails with error.
  void Break(Error error);
  // Break, with the server's reason when one is waiting and the stream is
  // at the start of the front batch's replies (a server turning a client
  // away writes it, then closes).
  void Departed(Error error);
  std::unexpected<Error> ServerError(Reply& reply) const;
  void FailBatch(Batch& b, const Error& error);

  bool Unsent() const { return std::min(queued_, gate_) > sent_; }
  // Nothing written waits for an answer: bytes from the server are unasked.
  bool Quiet() const { return pending_.empty() || pending_.front().start >= sent_; }

  // Tells the listener about a change of interest, then runs the
  // completions that are due; touches nothing of this afterwards.
  void Settle();
  void Notify();

  Endpoint endpoint_;
  const DialOptions options_;
  std::function<Clock::time_point()> now_;
  std::function<void()> listener_;
  Phase phase_ = Phase::Connecting;
  bool setUp_ = false;
  Clock::time_point connectBy_;
  std::optional<AsyncDial> dial_;
  std::unique_ptr<Transport> transport_;
  Transport::Want handshakeWant_ = Transport::Want::None;
  // What the last write and read waited for (TLS may need the other way).
  Transport::Want writeWant_ = Transport::Want::None;
  Transport::Want readWant_ = Transport::Want::Read;
  ReplyReader reader_;

  // Bytes to write: out_[outPos_...] is the stream from sent_ on. queued_
  // counts every byte queued so far; nothing past gate_ goes out (the
  // commands wait behind the set-up's AUTH until it succeeds).
  std::string out_;
  size_t outPos_ = 0;
  uint64_t queued_ = 0, sent_ = 0, gate_ = kOpen;
  Clock::time_point writeBy_ = Clock::time_point::max();

  std::vector<Batch> pending_;
  std::vector<Finished> finished_;
  Reply test_;  // the test PING's answer, apart from the slots
  // The error that broke the connection while no batch was there to get it.
  std::optional<Error> brokenBy_;

  // What the listener was last told.
  int toldFd_ = -1;
  Events toldWants_ = kNone;
  Clock::time_point toldDeadline_ = Clock::time_point::max();
};

}  // namespace hm::redis::client
