// What the network-information tests share: addresses from text and the routing tool's answer.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/base/netaddr.h"

namespace brelvane::netinfo_fixture {

inline IPAddr ip(std::string_view text) {
  std::optional<IPAddr> a = IPAddr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr());
}

// "route -n get default" on a computer whose default route leaves through en0.
inline constexpr const char* kRouteOutput =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

}  // namespace brelvane::netinfo_fixture
