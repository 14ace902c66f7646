// The local link between two agents of the host over a unix stream socket.
// One side listens (ConnectAgentsPassive), the other connects
// (ConnectAgentsActive); either runs every handler on each connection it
// gets, and the handlers of a connection have all ended before those of the
// next one start. This agent is the listening side for the capture agent: a
// newly connected peer replaces the old one (of several waiting to be
// accepted, the newest is served and the others closed). The connecting side
// dials again whenever its handlers are done with a connection, retrying
// every 250 ms. Both sides pause before serving a peer whose connections
// keep failing, and while the listening side paces a peer, a connection it
// serves has until the pause is over before a newer one may replace it.
//
// The socket is private from its first moment: it is bound inside a
// directory that only this process's user may enter (created 0700, or an
// existing one checked to be a real directory of ours with no group or
// other access), and is itself set to 0700; any failure is an error.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace hm::agent::samples {

using CommFuncExitcode = uint8_t;
// The connection is finished: close it and wait for the next one.
inline constexpr CommFuncExitcode CommFuncRestart = 0;
// This handler is finished for good; the others keep the connection.
inline constexpr CommFuncExitcode CommFuncDone = 1;
// Stop the whole link (also any value above 1).
inline constexpr CommFuncExitcode CommFuncExit = 2;

// One connection as its handlers see it: the connected socket, and their
// word on how it went. A peer whose connections keep failing (it sends what
// cannot be read, or goes before sending anything useful) is made to wait:
// after a failed connection the link pauses before it serves the next one,
// longer after each failure in a row, and a connection that worked ends the
// pauses. A connection nobody judged leaves the pause as it was; a failure
// outweighs a success.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The socket; the link owns it, handlers never close it.
  int fd() const { return fd_; }
  void Failed() { verdict_.fetch_or(kFailed); }
  void Worked() { verdict_.fetch_or(kWorked); }
  bool failed() const { return (verdict_.load() & kFailed) != 0; }
  bool worked() const { return verdict_.load() == kWorked; }

 private:
  static constexpr uint8_t kWorked = 1;
  static constexpr uint8_t kFailed = 2;
  int fd_;
  std::atomic<uint8_t> verdict_{0};
};

// A handler: reads/writes the connection until it is done or stop closes
// (the link closes stop first and then shuts the socket down, so reads end
// and a handler can tell a peer's end from the link's).
using CommFunc = std::function<CommFuncExitcode(Connection& conn, const Signal& stop)>;

// The pauses of a peer whose connections keep failing (see Connection).
struct Pacing {
  std::chrono::milliseconds first{100};  // after one failed connection
  std::chrono::milliseconds most{2000};  // doubling up to this
  // Waits d or until stop closes (the link's, for a pause; the served
  // connection's, for its time before a newer one may replace it). Empty:
  // waits on stop. Tests record the pauses instead.
  std::function<void(std::chrono::milliseconds d, const Signal& stop)> wait;
};

struct LinkSignals {
  Signal exitRequest;    // closed by the caller to stop the link (and by
                         // the link itself when it ends on its own)
  Signal exitCompleted;  // closed by the link once everything has ended
};

struct PassiveOptions {
  Pacing pacing;
};

// Prepares the private directory, listens on endpoint and starts the link
// on its own thread. With no handlers nothing listens and exitCompleted is
// closed at once. Errors come back before anything runs, and the agent
// treats them as fatal: "invalid socket path <endpoint>" when the endpoint's
// parent directory is "." or the root (or it names no file), "error creating
// run dir: <error>", a directory that is not private, bind/listen failures.
// checkinName (may be empty) sees "Started", "OK"/"Error" per accept, and
// "Exited".
Result<LinkSignals> ConnectAgentsPassive(const std::string& endpoint, const std::string& checkinName,
                                         std::vector<CommFunc> handlers, PassiveOptions options = {});

// The pause between two failed dials; returns early when stop closes.
using RetryWait = std::function<void(const Signal& stop)>;
// Waits 250 ms or until stop closes.
void DefaultRetryWait(const Signal& stop);

struct ActiveOptions {
  // Empty: DefaultRetryWait. Tests pass one that does not sleep.
  RetryWait retry_wait;
  // Whose listening socket we talk to (its owner when it called listen):
  // our own user and root. Anyone else's socket at the endpoint is refused
  // like a failed dial.
  std::vector<uid_t> trusted_users{::geteuid(), 0};
  Pacing pacing;
};

// Dials endpoint (within 100 ms) on its own thread, runs every handler on
// each connection, and dials again once they are done with it (a handler
// returning CommFuncRestart ends the connection for all). A failed dial
// reports "Error", warns "error dialing connection:" on every 240th failure
// and retries after options.retryWait. With no handlers nothing starts and
// exitCompleted is closed at once; a path that cannot name a socket is an
// error before anything runs. Check-in words as ConnectAgentsPassive, "OK"
// per connection.
Result<LinkSignals> ConnectAgentsActive(const std::string& endpoint, const std::string& checkinName,
                                        std::vector<CommFunc> handlers, ActiveOptions options = {});

// ConnectAgentsActive when active, else ConnectAgentsPassive.
Result<LinkSignals> ConnectAgents(const std::string& endpoint, const std::string& checkinName, bool active,
                                  std::vector<CommFunc> handlers);

// The agent's endpoint: runDir/"<agentName>_<hostID>"/"ipc".
std::string SnifferEndpoint(const std::string& runDir, const std::string& agentName, uint64_t hostID);

// ConnectAgentsPassive on SnifferEndpoint with check-in "connectToSniffer".
Result<LinkSignals> ConnectToSniffer(const std::string& runDir, const std::string& agentName, uint64_t hostID,
                                     std::vector<CommFunc> handlers);

}  // namespace hm::agent::samples
