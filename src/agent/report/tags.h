// Host tags: several parts of the agent may contribute key/value labels for
// the monitored host ("sources"). The syncer keeps the latest list of every
// source and, once a minute, sends the merged and cleaned list to the
// service whenever it differs from the last one sent: added to the host's
// tags in "merge" mode, replacing them all in "mirror" mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/loop_thread.h"
#include "api/records.h"
#include "base/chan.h"
#include "core/ticker.h"

namespace hm::api {
class Client;
}

namespace hm::agent::report::tags {

inline constexpr std::string_view kMergeMode = "merge";
inline constexpr std::string_view kMirrorMode = "mirror";

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and returns its queue (capacity 1): the source sends
  // its complete current list whenever it changes (only the additions
  // count) and closes the queue when it has no more updates; tags it
  // delivered stay in force. A name registered twice ends the process with
  // "tag source <name> already registered: <true|false>".
  virtual Chan<api::TagsPayload> AddSource(const std::string& name) = 0;
};

// Sets sub to deliver every 60 ticks, the first 60 ticks from now, and
// starts the syncer task "TagSyncer" on thread, which sends through
// client's ModifyTags for hostID; the sources are watched on the same
// thread. tagsSyncMode is "merge" or "mirror" (anything else acts as
// merge). The task ends when the subscription's queue ends; destroying the
// syncer ends it and every source (closing their queues) and waits for the
// thread to have let go of them.
std::shared_ptr<Syncer> NewSyncer(runtime::LoopThread& thread, uint64_t hostID, polytick::Subscription sub,
                                  std::shared_ptr<api::Client> client, std::string_view tagsSyncMode);
// The same on the process's report thread.
std::shared_ptr<Syncer> NewSyncer(uint64_t hostID, polytick::Subscription sub, std::shared_ptr<api::Client> client,
                                  std::string tagsSyncMode);

// Every character of keys and values outside [0-9A-Za-z.,:_#-] becomes one
// "_" (a multi-byte character, or a byte that is not valid UTF-8, counts as
// one); tags whose key is then empty are dropped; of duplicate keys the
// value greater in byte order wins. Returns one tag per key, sorted by key.
std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags);

// True when now has as many tags as last and holds every pair of last.
bool equalTagPayload(const std::vector<api::Tag>& last, const std::vector<api::Tag>& now);

// [{key value} {key2 value2}]
std::string FormatTags(const std::vector<api::Tag>& tags);

// Bounds of the host's own tags, from the host-tags option. Operators label
// a host with a handful of tags; these leave ample room for that while a
// runaway list (a generated file, a pasted inventory) costs little memory,
// one modest request a minute and cheap comparisons in the syncer.
inline constexpr size_t kMaxHostTags = 1000;
inline constexpr size_t kMaxHostTagBytes = 64 * 1024;  // of all entries together
// How much of a tag list a log line shows.
inline constexpr size_t kMaxTagLogBytes = 4096;

// FormatTags when that is at most maxBytes long; otherwise the leading tags
// that fit, then "...] (<n> in all)".
std::string SummarizeTags(const std::vector<api::Tag>& tags, size_t maxBytes = kMaxTagLogBytes);

// The "HostTags" source of the syncer, fed once: one tag per entry (the
// entry as key, an empty value), logged as "Host tagged as: <tags>". Entries
// in order are kept up to kMaxHostTags tags and kMaxHostTagBytes bytes (an
// entry that would pass the byte bound is skipped); what is dropped is
// said in one warning.
void AddHostTags(Syncer& syncer, const std::vector<std::string>& entries);

}  // namespace hm::agent::report::tags
