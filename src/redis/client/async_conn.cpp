/*
 * Drives one Redis connection through dial, optional TLS handshake and AUTH, then through
 * pipelined batches, without waiting. Submit appends a batch's bytes to out_ and the batch to
 * pending_; Flush sends the bytes, Receive feeds what arrives to the reply reader, and Dispatch
 * and Complete move answered batches to finished_. The stream offsets queued_, sent_ and gate_
 * decide what may go out and whether an answer is owed. Failures end in Break, which fails the
 * pending batches. Completions run only from Settle, the last step of OnReadable, OnWritable and
 * OnDeadline.
 */
#include "redis/client/async_conn.h"

#include <algorithm>
#include <utility>

namespace hm::redis::client {

namespace {

using Want = Transport::Want;

constexpr size_t kReadChunk = 16 * 1024;
// The buffer of bytes to write is let go past this once it has gone out.
constexpr size_t kKeptOutBytes = 64 * 1024;

const Command kPing{"PING"};

Error ClosedError() { return Error("redis: connection is closed or broken", kind::kErrorString); }

Error ProtocolError(std::string message) { return Error(std::move(message), std::string(kProtocolErrorKind)); }

}  // namespace

AsyncConn::AsyncConn(Endpoint endpoint, Options options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options.dial)),
      now_(std::move(options.now)),
      reader_(options_.max_reply_bytes, options_.max_reply_elements) {
  pending_.reserve(4);
  finished_.reserve(4);
  if (!options_.user.empty() || !options_.password.empty()) {
    // The set-up's AUTH goes first, and the commands wait behind it.
    const Command auth = options_.user.empty() ? Command{"AUTH", options_.password}
                                               : Command{"AUTH", options_.user, options_.password};
    Batch b;
    b.own.resize(1);
    // The span points into own's heap buffer, which stays put when the batch is moved, so slots
    // remains valid as the batch passes between the lists.
    b.slots = b.own;
    out_ = auth.wire();
    // With gate_ at the end of the AUTH, later batches are queued but cannot go out. If the AUTH
    // takes 30 bytes and a batch adds 50, queued_ is 80 while Flush stops at 30 until Complete
    // opens the gate.
    b.end = queued_ = gate_ = out_.size();
    pending_.push_back(std::move(b));
  }
  const Clock::time_point now = Now();
  connectBy_ = After(options_.connect_timeout);
  // Multiplied before dividing, so whole milliseconds lose little: 5000 ms gives 3750 ms. A
  // negative time-out counts as zero.
  const auto keepAlive = std::max(options_.connect_timeout, std::chrono::milliseconds::zero()) * 3 / 4;
  dial_.emplace(endpoint_, now, connectBy_, keepAlive);
  // The dial may already have failed here. No listener is set and no completion exists yet, so
  // Break keeps the error in brokenBy_ for the first Submit.
  ContinueDial();
}

AsyncConn::~AsyncConn() = default;

// A limit of zero or less means no limit: the result is time_point::max(), which the comparisons
// with now never reach.
AsyncConn::Clock::time_point AsyncConn::After(std::chrono::milliseconds limit) const {
  if (limit <= std::chrono::milliseconds::zero()) return Clock::time_point::max();
  return Now() + limit;
}

void AsyncConn::Submit(const Request& request, Completion done) {
  if (!request.replies.empty() && request.replies.size() != request.commands.size()) {
    throw Fault("redis: a batch with one reply slot per command expected");
  }
  Batch b;
  b.done = std::move(done);
  b.deadline = request.deadline;
  if (request.replies.empty()) {
    b.own.resize(request.commands.size());
    b.slots = b.own;
  } else {
    b.slots = request.replies;
  }
  if (phase_ == Phase::Broken) {
    // The stored error is handed out once; batches submitted after that get the plain closed
    // error.
    FailBatch(b, brokenBy_ ? *std::exchange(brokenBy_, std::nullopt) : ClosedError());
  } else if (request.commands.empty() && !request.test) {
    // Nothing has to be sent, so this succeeds even while still connecting, and can finish ahead
    // of batches submitted earlier.
    finished_.push_back(Finished{std::move(b.done), std::move(b.own), BatchResult{{}, b.slots}});
  } else {
    // Taken before the new bytes are counted: the write time-out starts only when sendable bytes
    // first appear, so adding to a backlog does not push writeBy_ further out.
    const bool idle = !Unsent();
    b.test = request.test;
    b.tested = request.test;
    b.start = queued_;
    const size_t before = out_.size();
    if (request.test) out_.append(kPing.wire());
    for (const Command& c : request.commands) out_.append(c.wire());
    queued_ += out_.size() - before;
    b.end = queued_;
    pending_.push_back(std::move(b));
    if (idle && Unsent()) writeBy_ = After(options_.write_timeout);
    // When an earlier write is blocked, the new bytes just join out_ and leave with the rest once
    // the socket is ready.
    if (phase_ == Phase::Open && writeWant_ == Want::None) Flush();
  }
  Notify();
}

void AsyncConn::Close() {
  if (phase_ != Phase::Broken) Break(ClosedError());
  // Drops a cause nobody has received, so that a Submit after Close reports the closed connection
  // and not an older failure.
  brokenBy_.reset();
  Notify();
}

int AsyncConn::fd() const {
  switch (phase_) {
    case Phase::Connecting:
      return dial_->fd();
    case Phase::Handshaking:
    case Phase::Open:
      return transport_->fd();
    case Phase::Broken:
      break;
  }
  return -1;
}

AsyncConn::Events AsyncConn::Wants() const {
  auto of = [](Want want) { return want == Want::Read ? kReadable : kWritable; };
  switch (phase_) {
    case Phase::Connecting:
      return dial_->WantsWritable() ? kWritable : kNone;
    case Phase::Handshaking:
      return of(handshakeWant_);
    case Phase::Open: {
      // Readable even when idle: a server that closes, or sends what nobody
      // asked for, is noticed then.
      unsigned events = kReadable | (readWant_ == Want::Write ? kWritable : kNone);
      // A blocked write waits in the direction it asked for, since a TLS write may need to read
      // first; otherwise unsent bytes wait for a writable socket.
      if (Unsent()) events |= writeWant_ == Want::None ? kWritable : of(writeWant_);
      return static_cast<Events>(events);
    }
    case Phase::Broken:
      break;
  }
  return kNone;
}

AsyncConn::Clock::time_point AsyncConn::Deadline() const {
  if (!finished_.empty()) return Clock::time_point::min();
  Clock::time_point due = Clock::time_point::max();
  for (const Batch& b : pending_) due = std::min(due, b.deadline);
  switch (phase_) {
    case Phase::Connecting:
      return std::min(due, dial_->Deadline());
    case Phase::Handshaking:
      return std::min(due, connectBy_);
    case Phase::Open:
      if (Unsent()) due = std::min(due, writeBy_);
      // Replies come in order, so only the front batch can be overdue. Its read_by was fixed when
      // it was written and does not restart when it reaches the front: with a 3 s time-out, two
      // batches written together at 0 s are both due at 3 s, even if the first is answered at 2 s.
      if (!pending_.empty() && pending_.front().written) due = std::min(due, pending_.front().read_by);
      return due;
    case Phase::Broken:
      break;
  }
  return Clock::time_point::max();
}

void AsyncConn::OnReadable() {
  if (phase_ == Phase::Handshaking) {
    ContinueHandshake();
  } else if (phase_ == Phase::Open) {
    // Receiving can make a write possible: the AUTH's answer opens the gate, or a TLS write was
    // waiting for input. A write blocked on a full socket is left to OnWritable.
    if (Receive() && Unsent() && writeWant_ != Want::Write) Flush();
  }
  Settle();
}

void AsyncConn::OnWritable() {
  if (phase_ == Phase::Connecting) {
    dial_->OnWritable(Now());
    ContinueDial();
  } else if (phase_ == Phase::Handshaking) {
    ContinueHandshake();
  } else if (phase_ == Phase::Open) {
    if ((!Unsent() || Flush()) && readWant_ == Want::Write) Receive();
  }
  Settle();
}

// Each case compares the clock again, so an early call breaks nothing. A call that is due only
// because finished_ holds results falls through to Settle, which delivers them.
void AsyncConn::OnDeadline() {
  const Clock::time_point now = Now();
  Clock::time_point batchDue = Clock::time_point::max();
  for (const Batch& b : pending_) batchDue = std::min(batchDue, b.deadline);
  switch (phase_) {
    case Phase::Connecting:
      if (now >= batchDue) {
        Break(dial_->TimedOut());
      } else {
        dial_->OnDeadline(now);
        ContinueDial();
      }
      break;
    case Phase::Handshaking:
      if (now >= std::min(batchDue, connectBy_)) Break(transport_->Timeout("tls handshake"));
      break;
    case Phase::Open: {
      if (pending_.empty()) break;
      const Batch& front = pending_.front();
      if (front.written && now >= front.read_by) {
        Break(transport_->Timeout("read"));
      } else if (Unsent() && now >= writeBy_) {
        Break(transport_->Timeout("write"));
      } else if (now >= batchDue) {
        // The overdue batch may be one further back, but the front batch's progress names the
        // stage, and the whole connection breaks with it.
        Break(transport_->Timeout(front.written ? "read" : "write"));
      }
      break;
    }
    case Phase::Broken:
      break;
  }
  Settle();
}

void AsyncConn::ContinueDial() {
  switch (dial_->state()) {
    case AsyncDial::State::Waiting:
      return;
    case AsyncDial::State::Failed: {
      // Taken out first, because Break destroys dial_, which holds the error.
      Error error = dial_->error();
      Break(std::move(error));
      return;
    }
    case AsyncDial::State::Connected: {
      net::Conn socket = dial_->TakeSocket();
      dial_.reset();
      Connected(std::move(socket));
      return;
    }
  }
}

void AsyncConn::Connected(net::Conn socket) {
  const std::optional<std::string>& path = endpoint_.unix_path;
  transport_ = path ? std::make_unique<Transport>(std::move(socket), "unix " + *path)
                    : std::make_unique<Transport>(std::move(socket));
  // A server has no TLS on its unix socket.
  if (!options_.tls || path) return Open();
  // Without a configured server name, the endpoint's host is used for TLS.
  TlsSettings tls{options_.server_name.empty() ? endpoint_.host : options_.server_name, options_.tls_skip_verify,
                  options_.ca_file, options_.cert_file, options_.key_file};
  if (auto st = transport_->PrepareTls(tls); !st) return Break(st.error());
  phase_ = Phase::Handshaking;
  ContinueHandshake();
}

void AsyncConn::ContinueHandshake() {
  auto want = transport_->HandshakeStep();
  if (!want) return Break(want.error());
  if (*want == Want::None) return Open();
  handshakeWant_ = *want;
}

void AsyncConn::Open() {
  phase_ = Phase::Open;
  // With an AUTH queued the gate is still closed, and setUp_ stays false until Complete sees the
  // AUTH accepted.
  setUp_ = gate_ == kOpen;
  // Restarts the write time-out, so that time spent connecting does not count against batches
  // queued meanwhile.
  if (Unsent()) writeBy_ = After(options_.write_timeout);
  Flush();
}

bool AsyncConn::Flush() {
  while (Unsent()) {
    const Batch& front = pending_.front();
    // Before the first byte of a batch that no test leads, nothing may be
    // waiting to be read: it could only answer nothing.
    if (front.start == sent_ && !front.test) {
      if (auto st = transport_->CheckQuiet(); !st) {
        Departed(st.error());
        return false;
      }
    }
    Want want = Want::None;
    const size_t n = static_cast<size_t>(std::min(queued_, gate_) - sent_);
    auto wrote = transport_->TryWrite(std::string_view(out_).substr(outPos_, n), want);
    if (!wrote) {
      Departed(wrote.error());
      return false;
    }
    // Zero bytes means the write would block, which is no failure; writeWant_ records what Wants()
    // must ask for.
    if (*wrote == 0) {
      writeWant_ = want;
      return true;
    }
    sent_ += *wrote;
    outPos_ += *wrote;
    // One write may finish several batches or part of one. With batches ending at 40 and 100 and
    // sent_ at 60, the first is written and its read time-out starts, while the second waits for
    // more.
    for (Batch& b : pending_) {
      if (b.written || b.end > sent_) continue;
      b.written = true;
      b.read_by = After(options_.read_timeout);
    }
  }
  writeWant_ = Want::None;
  // The sent prefix stays in out_ until all of it has gone. Only the buffer is reset here; sent_
  // and queued_ keep counting over the connection's life.
  if (outPos_ == out_.size()) {
    out_.clear();
    if (out_.capacity() > kKeptOutBytes) out_.shrink_to_fit();
    outPos_ = 0;
  }
  return true;
}

bool AsyncConn::Receive() {
  for (;;) {
    std::span<char> room = reader_.Space(kReadChunk);
    if (room.empty()) {
      Break(ProtocolError("redis: out of memory for a reply"));
      return false;
    }
    Want want = Want::None;
    auto got = transport_->TryRead(room.data(), room.size(), want);
    if (!got) {
      Break(got.error());
      return false;
    }
    if (*got == 0) {
      readWant_ = want;
      return true;
    }
    readWant_ = Want::Read;
    if (auto st = reader_.Commit(*got); !st) {
      Break(st.error());
      return false;
    }
    if (!Dispatch()) return false;
    // Level-triggered readiness tells of the rest, except of what TLS holds.
    if (*got < room.size() && !transport_->HasPending()) return true;
  }
}

// Returns true on an incomplete reply, whose slot the next call carries on filling when more bytes
// have arrived.
bool AsyncConn::Dispatch() {
  while (!Quiet()) {
    Batch& b = pending_.front();
    if (b.test || b.received < b.slots.size()) {
      auto done = reader_.Next(b.test ? test_ : b.slots[b.received]);
      if (!done) {
        Break(done.error());
        return false;
      }
      if (!*done) return true;
      if (!b.test) {
        ++b.received;
      } else if (!Tested(b)) {
        return false;
      }
      continue;
    }
    // The last reply of what was sent so far: nothing may follow it.
    if (reader_.Buffered() > 0 && sent_ <= b.end) {
      Break(ProtocolError("redis: the server sent more than the replies asked for"));
      return false;
    }
    if (!Complete()) return false;
  }
  if (reader_.Buffered() == 0) return true;
  // Bytes while nothing is asked: the stream is out of step, unless it is
  // a server's reason for turning the client away.
  auto done = reader_.Next(test_);
  if (done && *done && test_.type == Reply::Type::Error) {
    Break(ServerError(test_).error());
  } else {
    Break(ProtocolError("redis: the server sent data nobody asked for"));
  }
  return false;
}

bool AsyncConn::Tested(Batch& b) {
  if (test_.type == Reply::Type::Error) {
    // A loading or busy server passes: the commands get what it answers.
    b.server = StateOfRefusal(test_.str);
    if (b.server == ServerState::Unknown) {
      Break(ServerError(test_).error());
      return false;
    }
  } else if (test_.type != Reply::Type::Status || test_.str != "PONG") {
    Break(ProtocolError("redis: unexpected answer to the test PING"));
    return false;
  } else {
    b.server = ServerState::Ready;
  }
  // Cleared while tested stays set: a later failure then reports test_failed as false, and
  // Departed knows the stream is past the PING's answer.
  b.test = false;
  return true;
}

bool AsyncConn::Complete() {
  // Moved out before the erase, so the replies outlive the batch's place in pending_.
  Batch b = std::move(pending_.front());
  pending_.erase(pending_.begin());
  if (!b.done) {
    // The set-up's AUTH: the commands behind it may go once it passed.
    Reply& reply = b.slots.front();
    if (reply.type == Reply::Type::Error) {
      Error refusal = ServerError(reply).error();
      Break(options_.user.empty() ? std::move(refusal) : AuthUserError(options_.user, std::move(refusal)));
      return false;
    }
    gate_ = kOpen;
    setUp_ = true;
    // The held commands become sendable only now, so their write time-out starts here.
    if (Unsent()) writeBy_ = After(options_.write_timeout);
    return true;
  }
  if (!options_.password.empty()) {
    for (Reply& reply : b.slots) {
      if (reply.type == Reply::Type::Error) reply.str = MaskSecret(std::move(reply.str), options_.password);
    }
  }
  finished_.push_back(Finished{std::move(b.done), std::move(b.own), BatchResult{{}, b.slots, b.server}});
  return true;
}

void AsyncConn::Departed(Error error) {
  if (!pending_.empty()) {
    Batch& b = pending_.front();
    // Only where the stream stands at the start of the front batch's
    // replies, into the slot its first reply is built in.
    if (b.received == 0 && (b.test || !b.tested) && (b.test || !b.slots.empty())) {
      Reply& first = b.test ? test_ : b.slots.front();
      if (ArrivedRefusal(reader_, *transport_, first)) error = ServerError(first).error();
    }
    if (!b.done && !options_.user.empty()) error = AuthUserError(options_.user, std::move(error));
  }
  Break(std::move(error));
}

// Moves the text out of reply, so its str must not be used afterwards.
std::unexpected<Error> AsyncConn::ServerError(Reply& reply) const {
  std::string text =
      options_.password.empty() ? std::move(reply.str) : MaskSecret(std::move(reply.str), options_.password);
  return Fail(std::move(text), std::string(kServerErrorKind));
}

void AsyncConn::FailBatch(Batch& b, const Error& error) {
  finished_.push_back(Finished{std::move(b.done), std::move(b.own),
                               BatchResult{std::unexpected(error), b.slots, b.server, b.test}});
}

// The first error wins, and later calls do nothing. It destroys transport_ and empties pending_,
// so callers must return at once and drop any reference to a batch.
void AsyncConn::Break(Error error) {
  if (phase_ == Phase::Broken) return;
  phase_ = Phase::Broken;
  dial_.reset();
  // The stream is out of step, or gone: the connection is never used again.
  transport_.reset();
  bool told = false;
  for (Batch& b : pending_) {
    // The set-up's AUTH has no completion to tell. If it was the only batch, the error is kept in
    // brokenBy_.
    if (!b.done) continue;
    FailBatch(b, error);
    told = true;
  }
  pending_.clear();
  out_.clear();
  out_.shrink_to_fit();  // it may hold the AUTH's password
  outPos_ = 0;
  // Makes Unsent() false, as the discarded bytes will never go out.
  sent_ = queued_;
  if (!told) brokenBy_ = std::move(error);
}

void AsyncConn::Settle() {
  if (finished_.empty()) return Notify();
  // Out of the connection before any runs: a completion may destroy it.
  if (finished_.size() == 1) {
    Finished one = std::move(finished_.front());
    finished_.clear();
    Notify();
    one.done(one.result);
    return;
  }
  std::vector<Finished> all;
  // Completions may submit more; those results land in the emptied finished_ and leave this loop
  // undisturbed.
  all.swap(finished_);
  Notify();
  for (Finished& f : all) f.done(f.result);
}

void AsyncConn::Notify() {
  if (!listener_) return;
  const int fd = this->fd();
  const Events wants = Wants();
  const Clock::time_point deadline = Deadline();
  if (fd == toldFd_ && wants == toldWants_ && deadline == toldDeadline_) return;
  // Recorded before the call, so a nested Notify compares against the current values.
  toldFd_ = fd;
  toldWants_ = wants;
  toldDeadline_ = deadline;
  listener_();
}

}  // namespace hm::redis::client
