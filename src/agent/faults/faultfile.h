// Fault files: how one agent's fault travels to the other agents of the host
// through a shared directory. A file holds one event in its JSON form and a
// line break; it is written under a ".tmp" name and renamed into place, so
// readers never see a partial file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/error.h"

namespace hm::agent::faults {

// Fault records are a few hundred bytes; anything much larger in the
// directory is not one of ours and is not read into memory.
inline constexpr size_t kMaxFaultFileSize = 64 * 1024;

// The file content: the event's JSON (HTML characters escaped) and "\n".
Result<std::string> EncodeFaultFile(const api::Event& e);
// Reads an event back from its JSON form. Missing members keep their zero
// value; a member of the wrong type is an error.
Result<api::Event> DecodeFaultEvent(std::string_view json);
// The debugging form of an event: api.Event{Start:..., UUID:"...", ...}.
std::string EventDebugForm(const api::Event& e);

// Writes content to dir/name through dir/name.tmp and a rename, mode 0640.
// A stale ".tmp" is replaced, never written through (links and other
// planted files are removed, not followed). On failure nothing is left
// under either name by this call.
Status WriteFaultFile(const std::string& dir, const std::string& name, std::string_view content);

// Reads the file name in the open directory dirFd without blocking and
// without following a link; only regular files of at most
// kMaxFaultFileSize bytes are read.
Result<std::string> ReadFaultFile(int dirFd, const std::string& name);

}  // namespace hm::agent::faults
