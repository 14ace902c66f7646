// The local link between two agents of the host over a unix stream socket.
// One side listens (ConnectAgentsPassive), the other connects
// (ConnectAgentsActive); either runs every handler on each connection it
// gets, and the handlers of a connection have all ended before those of the
// next one start. This agent is the listening side for the capture agent: a
// newly connected peer replaces the old one. The connecting side dials again
// whenever its handlers are done with a connection, retrying every 250 ms.
//
// The socket is private from its first moment: it is bound inside a
// directory that only this process's user may enter (created 0700, or an
// existing one checked to be a real directory of ours with no group or
// other access), and is itself set to 0700; any failure is an error.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace hm::ipc {

using CommFuncExitcode = uint8_t;
// The connection is finished: close it and wait for the next one.
inline constexpr CommFuncExitcode CommFuncRestart = 0;
// This handler is finished for good; the others keep the connection.
inline constexpr CommFuncExitcode CommFuncDone = 1;
// Stop the whole link (also any value above 1).
inline constexpr CommFuncExitcode CommFuncExit = 2;

// A handler: reads/writes the connected socket fd until it is done or stop
// closes (the link also shuts the socket down then, so reads end). It must
// not close fd.
using CommFunc = std::function<CommFuncExitcode(int fd, const Signal& stop)>;

struct LinkSignals {
  Signal exitRequest;    // closed by the caller to stop the link (and by
                         // the link itself when it ends on its own)
  Signal exitCompleted;  // closed by the link once everything has ended
};

// Prepares the private directory, listens on endpoint and starts the link
// on its own thread. With no handlers nothing listens and exitCompleted is
// closed at once. Errors (bad path, directory not private, bind/listen
// failures) come back before anything runs; the agent treats them as fatal.
// checkinName (may be empty) sees "Started", "OK"/"Error" per accept, and
// "Exited".
Result<LinkSignals> ConnectAgentsPassive(const std::string& endpoint, const std::string& checkinName,
                                         std::vector<CommFunc> handlers);

// The pause between two failed dials; returns early when stop closes.
using RetryWait = std::function<void(const Signal& stop)>;
// Waits 250 ms or until stop closes.
void DefaultRetryWait(const Signal& stop);

struct ActiveOptions {
  // Empty: DefaultRetryWait. Tests pass one that does not sleep.
  RetryWait retryWait;
  // Whose listening socket we talk to (its owner when it called listen):
  // our own user and root. Anyone else's socket at the endpoint is refused
  // like a failed dial.
  std::vector<uid_t> trustedUsers{::geteuid(), 0};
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

}  // namespace hm::ipc
