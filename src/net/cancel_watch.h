// Wakes an exchange loop sleeping in curl_multi_poll when its request's
// cancel signal closes, so that the loop needs no periodic look at it. One
// thread for the process, started with the first request; it sleeps until
// a watched signal closes or the set of watched signals changes.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "base/signal.h"

namespace hm::net::detail {

class CancelWatch {
 public:
  // Calls curl_multi_wakeup(multi) once when cancel closes (at once when it
  // is closed already), until the watch goes.
  CancelWatch(const Signal& cancel, CURLM* multi);
  // After this returns multi is never touched again.
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  uint64_t id_;
};

}  // namespace hm::net::detail
