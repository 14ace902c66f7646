// A resolver for tests: every name is 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/dial.h"

namespace hm::net {

inline Result<std::vector<ResolvedAddr>> Loopback(std::string_view, const std::string&, const std::string& port) {
  ResolvedAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  a.family = AF_INET;
  return std::vector<ResolvedAddr>{a};
}

}  // namespace hm::net
