// A pool of non-blocking Redis connections on an event loop, with the
// blocking pool's rules: connections are dialled on demand (no limit on open
// ones, no waiting for a free one), a few idle ones are kept for reuse and
// dropped once idle too long, an idle connection lent again leads its batch
// with a test PING (a loading or busy server passes), and a connection that
// broke, or whose batch was given up, is never used again.
//
//   AsyncPool pool(loop, {.address = "127.0.0.1:6379", .dial = options});
//   auto call = pool.Submit({.commands = kCommands, .replies = slots, .deadline = due},
//                           [](PoolResult& r) { ... });
//
// Nothing here waits on the loop: a host name is looked up, and a TLS
// context read from its files, on a thread of the pool's own, whose answer
// comes back as a post; the endpoint found is kept for later dials, and
// looked up again once a dial to it has failed.
//
// Threads: everything belongs to the loop thread (or runs while no thread
// runs the loop), as the loop's own calls do. The loop must outlive the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/loop.h"
#include "redis/client/conn.h"
#include "redis/client/endpoint.h"
#include "redis/client/pool.h"
#include "redis/client/resp.h"

namespace hm::redis::client {

struct AsyncPoolOptions {
  // Where every connection goes: "host:port", "[::1]:6379", or a unix
  // socket path (with an optional ":port").
  std::string address;
  // Time-outs, credentials, TLS and reply bounds of each connection.
  DialOptions dial;
  // Idle connections kept; the least recently used go first.
  size_t max_idle = 3;
  // An idle connection unused for this long is closed when the pool next
  // lends one; zero: never.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(240);
  // Lead a batch on an idle connection with a test PING. One that fails it
  // is closed, and the batch goes again on the next idle connection (or a
  // new one) while its deadline has not passed.
  bool test_on_borrow = true;
  // Looks a host name up, on the pool's thread: it may wait. Empty:
  // ResolveEndpoint within the connect time-out.
  std::function<Result<Endpoint>(const std::string& address)> lookup;
  // Where what a test PING found goes; empty: the pool's own ServerStateLog.
  std::function<void(ServerState)> note_server_state;
  // The name of the pool's callbacks on the loop (the watchdog's).
  std::string name = "redis";
};

// What a batch came to, handed to its completion.
struct PoolResult {
  // The batch's failure (its connection is closed then): no connection to
  // be had, a transport or protocol failure, or its deadline passed. An
  // error reply to one command is no failure: it stays in its slot, of type
  // Error, the password masked.
  Status status;
  // The failure is that no connection could be had, as Pool::Get fails: the
  // set-up (lookup, connect, TLS, AUTH) of the connection dialled for this
  // batch failed, or the pool is closed ("redis: get on closed pool"). A
  // replacement for a connection that failed its test is the command's
  // failure, as under the blocking pool.
  bool no_connection = false;
  // One reply per command: the caller's slots when it gave them, else the
  // connection's, valid during the completion only. Meaningless on failure.
  std::span<Reply> replies;
};

class AsyncPool {
 public:
  using Completion = std::move_only_function<void(PoolResult&)>;

  struct Request {
    // Kept by the caller until the completion has run or the call is
    // cancelled: a batch may go again on a replacement connection.
    std::span<const Command> commands;
    // One slot per command, reused (ReplyReader::Next); kept as long as the
    // commands. Empty: the connection's own.
    std::span<Reply> replies;
    // The batch fails when it is not answered by then (the loop's monotonic
    // clock): with the stage's time-out error ("read tcp A->B: i/o
    // timeout", "dial tcp A: i/o timeout", "dial tcp: lookup h: i/o
    // timeout"); the connection is closed.
    MonoTime deadline = MonoTime::max();
  };

  class Impl;

  // A batch under way. Cancelling it (or destroying it) before its
  // completion has run drops the completion unrun and closes the batch's
  // connection, which is out of step. Loop thread only; may outlive the pool.
  class Call {
   public:
    Call() = default;
    Call(Call&& other) noexcept;
    Call& operator=(Call&& other) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { Cancel(); }

    void Cancel();
    // Its completion has not run yet.
    bool Pending() const;

   private:
    friend class AsyncPool;
    Call(std::weak_ptr<Impl> pool, uint64_t id) : pool_(std::move(pool)), id_(id) {}
    std::weak_ptr<Impl> pool_;
    uint64_t id_ = 0;
  };

  AsyncPool(Loop& loop, AsyncPoolOptions options);
  // Closes every connection; completions not run yet are dropped unrun.
  ~AsyncPool();
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  // Lends the batch a connection: the most recently returned idle one
  // (tested), or a new one. The completion runs once, from a later loop
  // callback (never from Submit itself); it may submit again.
  [[nodiscard]] Call Submit(const Request& request, Completion done);
  // Closes the idle connections; later batches fail with "redis: get on
  // closed pool", and connections that come back are closed.
  void Close();

  struct Stats {
    size_t active = 0;     // open connections: idle, lent and being dialled
    size_t idle = 0;
    size_t in_flight = 0;  // batches whose completion has not run
    uint64_t dialed = 0;   // connections dialled so far
    uint64_t lookups = 0;  // preparations off the loop (lookup, TLS files)
  };
  Stats GetStats() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hm::redis::client
