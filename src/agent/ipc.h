// The local link to the capture agent over a unix stream socket. This agent
// is the listening side: ConnectAgentsPassive listens on the endpoint path,
// runs every handler on each accepted connection, and lets a newly connected
// peer replace the old one (whose handlers are stopped and waited for before
// the new connection's handlers start).
//
// The socket is private from its first moment: it is bound inside a
// directory that only this process's user may enter (created 0700, or an
// existing one checked to be a real directory of ours with no group or
// other access), and is itself set to 0700; any failure is an error.
#pragma once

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

// The agent's endpoint: runDir/"<agentName>_<hostID>"/"ipc".
std::string SnifferEndpoint(const std::string& runDir, const std::string& agentName, uint64_t hostID);

// ConnectAgentsPassive on SnifferEndpoint with check-in "connectToSniffer".
Result<LinkSignals> ConnectToSniffer(const std::string& runDir, const std::string& agentName, uint64_t hostID,
                                     std::vector<CommFunc> handlers);

}  // namespace hm::ipc
