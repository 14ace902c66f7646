#include "redis/client/async_pool.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "redis/client/async_conn.h"
#include "redis/client/transport.h"

namespace hm::redis::client {

namespace {

// Posts from the preparing thread, until the pool has gone: the thread may
// outlive the pool (a lookup cannot be cancelled), never the loop.
class PostGate {
 public:
  explicit PostGate(Loop& loop) : loop_(&loop) {}
  void Post(std::string_view name, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (loop_ != nullptr) loop_->Post(name, std::move(fn));
  }
  void Close() {
    std::lock_guard lock(mu_);
    loop_ = nullptr;
  }

 private:
  std::mutex mu_;
  Loop* loop_;  // guarded by mu_
};

// What the preparing thread found.
struct Prepared {
  Result<Endpoint> endpoint = std::unexpected(Error());
  Status tls;
};

TlsSettings TlsOf(const DialOptions& o) {
  return TlsSettings{o.server_name, o.tls_skip_verify, o.ca_file, o.cert_file, o.key_file};
}

}  // namespace

class AsyncPool::Impl : public std::enable_shared_from_this<AsyncPool::Impl> {
 public:
  Impl(Loop& loop, AsyncPoolOptions options)
      : loop_(loop), options_(std::move(options)), gate_(std::make_shared<PostGate>(loop)) {
    idle_.reserve(std::min<size_t>(options_.max_idle, 64) + 1);
  }

  ~Impl() {
    gate_->Close();
    closed_ = true;
    for (auto& link : std::exchange(idle_, {})) drop(*link);
    for (auto& [id, call] : std::exchange(calls_, {})) forget(*call);
  }

  uint64_t Submit(const Request& request, Completion done) {
    const uint64_t id = nextId_++;
    auto owned = std::make_unique<Pending>();
    Pending& p = *owned;
    p.id = id;
    p.commands = request.commands;
    p.replies = request.replies;
    p.deadline = request.deadline;
    p.done = std::move(done);
    calls_.emplace(id, std::move(owned));
    if (closed_) {
      FailSoon(p, Error("redis: get on closed pool", kind::kErrorString), true);
    } else {
      borrow(p);
    }
    return id;
  }

  void Cancel(uint64_t id) {
    auto node = calls_.extract(id);
    if (node.empty()) return;
    forget(*node.mapped());
  }

  bool IsPending(uint64_t id) const { return calls_.contains(id); }

  void Close() {
    closed_ = true;
    for (auto& link : std::exchange(idle_, {})) drop(*link);
  }

  Stats GetStats() const { return Stats{active_, idle_.size(), calls_.size(), dialed_, lookups_}; }

 private:
  // One connection, idle or lent, with its watch and its deadline timer.
  struct Link {
    std::unique_ptr<AsyncConn> conn;
    int fd = -1;  // watched
    uint32_t interest = 0;
    TimerId timer = 0;
    MonoTime armed_for = MonoTime::max();
    MonoTime idle_since{};
    bool lent = false;
    // Loop::Watch refused the socket: the connection is closed at once.
    bool unwatchable = false;
  };

  struct Pending {
    uint64_t id = 0;
    std::span<const Command> commands;
    std::span<Reply> replies;
    MonoTime deadline = MonoTime::max();
    Completion done;
    std::shared_ptr<Link> link;
    // Its connection was dialled for it when it was lent one.
    bool fresh = false;
    // It is on a replacement for a connection that failed its test.
    bool replacing = false;
    // Waiting for the endpoint (then armed for the deadline), or for a
    // failure found in Submit to be delivered.
    TimerId timer = 0;
    std::optional<Error> failure;
    bool failure_no_connection = false;
  };

  MonoTime now() const { return loop_.Clock().MonoNow(); }

  void note(ServerState state) {
    if (state == ServerState::Unknown) return;
    if (options_.note_server_state) {
      options_.note_server_state(state);
    } else {
      ownLog_.Note(state);
    }
  }

  // ---- lending ----

  void borrow(Pending& p) {
    ExpireIdle();
    if (!idle_.empty()) {
      p.link = std::move(idle_.back());
      idle_.pop_back();
      p.fresh = false;
      send(p, options_.test_on_borrow);
      return;
    }
    p.fresh = !p.replacing;
    if (!endpoint_ && !NeedsPreparing()) {
      // An IP address or a unix socket: settled here without waiting.
      auto endpoint = ResolveEndpoint(options_.address, std::chrono::nanoseconds::zero());
      if (!endpoint) return FailSoon(p, endpoint.error(), p.fresh);
      endpoint_ = std::move(*endpoint);
    }
    if (endpoint_ && (tlsWarm_ || !WantsTls())) return dial(p);
    waiting_.push_back(p.id);
    if (p.deadline != MonoTime::max()) {
      ArmCallTimer(p);
      loop_.ArmAt(p.timer, p.deadline);
    }
    prepare();
  }

  void ExpireIdle() {
    if (options_.idle_timeout <= std::chrono::nanoseconds::zero() || idle_.empty()) return;
    const MonoTime cutoff = now() - options_.idle_timeout;
    size_t expired = 0;
    while (expired < idle_.size() && idle_[expired]->idle_since <= cutoff) ++expired;
    for (size_t i = 0; i < expired; ++i) drop(*idle_[i]);
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<ptrdiff_t>(expired));
  }

  void dial(Pending& p) {
    ++active_;
    ++dialed_;
    auto link = std::make_shared<Link>();
    std::weak_ptr<Link> weak = link;
    link->timer = loop_.AddTimer(options_.name, [this, weak] {
      if (auto l = weak.lock()) OnDeadline(l);
    });
    Loop* loop = &loop_;
    link->conn =
        std::make_unique<AsyncConn>(*endpoint_,
                                    AsyncConn::Options{options_.dial, [loop] { return loop->Clock().MonoNow(); }});
    link->conn->SetInterestListener([this, raw = link.get(), weak] { sync(*raw, weak); });
    sync(*link, weak);
    p.link = std::move(link);
    send(p, false);
  }

  void send(Pending& p, bool test) {
    Link& link = *p.link;
    link.lent = true;
    AsyncConn::Request request{p.commands, p.replies, p.deadline, test};
    link.conn->Submit(request, [this, id = p.id](BatchResult& r) { finished(id, r); });
  }

  // A batch's end on its connection.
  void finished(uint64_t id, BatchResult& r) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    Pending& p = *it->second;
    note(r.server);
    std::shared_ptr<Link> link = std::move(p.link);
    if (r.status) {
      GiveBack(link);
      return complete(p, std::move(r.status), false, r.replies);
    }
    const bool setUp = link->conn->WasSetUp();
    drop(*link);
    // Resolved again for the next dial: the name may point elsewhere now.
    if (!setUp && r.status.error().cause != Cause::None && NeedsLookup(options_.address)) endpoint_.reset();
    if (r.test_failed && !closed_ && now() < p.deadline) {
      // Dead before the batch reached it: the batch goes again on another.
      p.replacing = true;
      return borrow(p);
    }
    complete(p, std::move(r.status), p.fresh && !setUp, r.replies);
  }

  void GiveBack(const std::shared_ptr<Link>& link) {
    link->lent = false;
    if (closed_ || link->conn->Broken() || options_.max_idle == 0) return drop(*link);
    link->idle_since = now();
    idle_.push_back(link);
    if (idle_.size() > options_.max_idle) {
      drop(*idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  // Runs the completion of p, which leaves the pool first: it may submit
  // again, or cancel anything.
  void complete(Pending& p, Status status, bool noConnection, std::span<Reply> replies) {
    auto node = calls_.extract(p.id);
    Pending& done = *node.mapped();
    if (done.timer != 0) loop_.Remove(done.timer);
    PoolResult result{std::move(status), noConnection, replies};
    done.done(result);
  }

  void FailSoon(Pending& p, Error error, bool noConnection) {
    p.failure = std::move(error);
    p.failure_no_connection = noConnection;
    ArmCallTimer(p);
    loop_.ArmAt(p.timer, now());
  }

  void ArmCallTimer(Pending& p) {
    if (p.timer != 0) return;
    p.timer = loop_.AddTimer(options_.name, [this, id = p.id] { OnCallTimer(id); });
  }

  void OnCallTimer(uint64_t id) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    Pending& p = *it->second;
    if (p.failure) return complete(p, std::unexpected(std::move(*p.failure)), p.failure_no_connection, {});
    // The deadline passed while the endpoint was being settled.
    std::erase(waiting_, id);
    complete(p, std::unexpected(PreparingTimeout()), p.fresh, {});
  }

  // Drops what p holds: its timer, its place in the queue, its connection.
  void forget(Pending& p) {
    if (p.timer != 0) loop_.Remove(p.timer);
    p.timer = 0;
    std::erase(waiting_, p.id);
    if (p.link) {
      drop(*p.link);
      p.link.reset();
    }
  }

  // Closes a connection for good.
  void drop(Link& link) {
    if (!link.conn) return;
    if (link.fd >= 0) loop_.Unwatch(link.fd);
    link.fd = -1;
    loop_.Remove(link.timer);
    link.conn.reset();
    --active_;
  }

  // ---- the connection's watch and timer ----

  void sync(Link& link, const std::weak_ptr<Link>& weak) {
    AsyncConn& conn = *link.conn;
    const int fd = conn.fd();
    const AsyncConn::Events wants = conn.Wants();
    const uint32_t interest =
        ((wants & AsyncConn::kReadable) ? kReadable : 0u) | ((wants & AsyncConn::kWritable) ? kWritable : 0u);
    if (fd != link.fd) {
      // The connection closes a socket before it tells of it (a broken one,
      // a dial attempt given up once the next has its own), except for a
      // unix socket waiting to be tried again, which it keeps.
      if (link.fd >= 0) {
        if (fd >= 0 || conn.Broken()) {
          loop_.Forget(link.fd);
        } else {
          loop_.Unwatch(link.fd);
        }
      }
      link.fd = -1;
      if (fd >= 0) {
        auto watched = loop_.Watch(options_.name, fd, interest, [this, weak](uint32_t ready) {
          if (auto l = weak.lock()) OnReady(l, ready);
        });
        if (watched) {
          link.fd = fd;
          link.interest = interest;
        } else {
          link.unwatchable = true;
        }
      }
    } else if (fd >= 0 && interest != link.interest) {
      if (loop_.Modify(fd, interest)) {
        link.interest = interest;
      } else {
        link.unwatchable = true;
      }
    }
    const MonoTime due = link.unwatchable && !conn.Broken() ? MonoTime::min() : conn.Deadline();
    if (due == link.armed_for) return;
    link.armed_for = due;
    if (due == MonoTime::max()) {
      loop_.Disarm(link.timer);
    } else {
      loop_.ArmAt(link.timer, due == MonoTime::min() ? now() : due);
    }
  }

  void OnReady(const std::shared_ptr<Link>& link, uint32_t ready) {
    if (!link->conn) return;
    const bool failed = (ready & kError) != 0;
    if ((ready & kReadable) || (failed && (link->conn->Wants() & AsyncConn::kReadable))) link->conn->OnReadable();
    if (link->conn && ((ready & kWritable) || failed) && (link->conn->Wants() & AsyncConn::kWritable)) {
      link->conn->OnWritable();
    }
    settled(link);
  }

  void OnDeadline(const std::shared_ptr<Link>& link) {
    if (!link->conn) return;
    link->armed_for = MonoTime::max();
    if (link->unwatchable && !link->conn->Broken()) link->conn->Close();
    link->conn->OnDeadline();
    settled(link);
  }

  // After an event: an idle connection that broke (the server closed it,
  // or sent what nobody asked for) leaves the pool; the watch and the timer
  // follow the connection also where it had nothing new to tell.
  void settled(const std::shared_ptr<Link>& link) {
    if (!link->conn) return;
    if (!link->lent && link->conn->Broken()) {
      std::erase(idle_, link);
      drop(*link);
      return;
    }
    sync(*link, link);
  }

  // ---- the endpoint, settled off the loop ----

  bool WantsTls() const { return options_.dial.tls && !UnixSocketPath(options_.address); }
  bool NeedsPreparing() const { return NeedsLookup(options_.address) || (WantsTls() && !tlsWarm_); }

  Error PreparingTimeout() const {
    if (NeedsLookup(options_.address)) {
      auto hostPort = SplitAddress(options_.address);
      return Error(fmt::format("dial tcp: lookup {}: i/o timeout", hostPort ? hostPort->first : options_.address),
                   kind::kOpError, Cause::Timeout);
    }
    return Error(fmt::format("dial tcp {}: i/o timeout", options_.address), kind::kOpError, Cause::Timeout);
  }

  void prepare() {
    if (preparing_) return;
    preparing_ = true;
    ++lookups_;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto answer = [weak](Prepared found) {
      return [weak, found = std::move(found)]() mutable {
        if (auto pool = weak.lock()) pool->prepared(std::move(found));
      };
    };
    const bool lookup = NeedsLookup(options_.address);
    const bool tls = WantsTls() && !tlsWarm_;
    auto work = [gate = gate_, answer, lookup, tls, address = options_.address, resolve = options_.lookup,
                 limit = options_.dial.connect_timeout, settings = TlsOf(options_.dial)] {
      Prepared found;
      if (lookup && resolve) {
        found.endpoint = resolve(address);
      } else {
        found.endpoint = ResolveEndpoint(address, lookup ? limit : std::chrono::nanoseconds::zero());
      }
      if (found.endpoint && tls) found.tls = LoadTlsContext(settings);
      gate->Post("redis lookup", answer(std::move(found)));
    };
    if (!TryGo("redisPrepare", std::move(work))) {
      loop_.Post("redis lookup",
                 answer(Prepared{Fail("redis: cannot start a thread to look up " + options_.address), {}}));
    }
  }

  void prepared(Prepared found) {
    preparing_ = false;
    if (found.endpoint && found.tls) {
      endpoint_ = std::move(*found.endpoint);
      tlsWarm_ = tlsWarm_ || WantsTls();
    }
    std::optional<Error> failure;
    if (!found.endpoint) failure = found.endpoint.error();
    if (!failure && !found.tls) failure = found.tls.error();
    for (uint64_t id : std::exchange(waiting_, {})) {
      auto it = calls_.find(id);
      if (it == calls_.end()) continue;
      Pending& p = *it->second;
      if (closed_) {
        complete(p, Fail("redis: get on closed pool", kind::kErrorString), true, {});
      } else if (failure) {
        complete(p, std::unexpected(*failure), p.fresh, {});
      } else {
        if (p.timer != 0) loop_.Disarm(p.timer);
        borrow(p);
      }
    }
  }

  Loop& loop_;
  const AsyncPoolOptions options_;
  ServerStateLog ownLog_;
  std::shared_ptr<PostGate> gate_;

  // Most recently returned last.
  std::vector<std::shared_ptr<Link>> idle_;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> calls_;
  uint64_t nextId_ = 1;
  size_t active_ = 0;
  uint64_t dialed_ = 0;
  uint64_t lookups_ = 0;
  bool closed_ = false;

  // The endpoint once settled; a failed dial to a host name drops it.
  std::optional<Endpoint> endpoint_;
  // The TLS context has been read from its files.
  bool tlsWarm_ = false;
  bool preparing_ = false;
  // Calls waiting for the endpoint, in the order they came.
  std::vector<uint64_t> waiting_;
};

AsyncPool::Call::Call(Call&& other) noexcept : pool_(std::move(other.pool_)), id_(std::exchange(other.id_, 0)) {}

AsyncPool::Call& AsyncPool::Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    Cancel();
    pool_ = std::move(other.pool_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void AsyncPool::Call::Cancel() {
  if (id_ == 0) return;
  if (auto pool = pool_.lock()) pool->Cancel(id_);
  id_ = 0;
  pool_.reset();
}

bool AsyncPool::Call::Pending() const {
  if (id_ == 0) return false;
  auto pool = pool_.lock();
  return pool && pool->IsPending(id_);
}

AsyncPool::AsyncPool(Loop& loop, AsyncPoolOptions options)
    : impl_(std::make_shared<Impl>(loop, std::move(options))) {}

AsyncPool::~AsyncPool() = default;

AsyncPool::Call AsyncPool::Submit(const Request& request, Completion done) {
  const uint64_t id = impl_->Submit(request, std::move(done));
  return Call(impl_, id);
}

void AsyncPool::Close() { impl_->Close(); }

AsyncPool::Stats AsyncPool::GetStats() const { return impl_->GetStats(); }

}  // namespace hm::redis::client
