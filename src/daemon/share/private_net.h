// The private IPv4 ranges of a local network (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16): the only addresses the share endpoint listens on and advertises, and
// (with this machine's own loopback) the only peers it serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::shareendpoint {

// An IPv4 literal, or an IPv4-mapped IPv6 one ("::ffff:10.1.2.3"), in a private range.
bool IsPrivateIPv4(std::string_view ip);
// 127.0.0.0/8, ::1, or a mapped loopback address.
bool IsLoopbackIP(std::string_view ip);

// The IPv4 addresses in a private range of this machine's interfaces that are up and
// not loopback, in the order the system lists them (duplicates kept); empty when the
// interfaces cannot be listed.
std::vector<std::string> PrivateInterfaceAddresses();

}  // namespace tavix::shareendpoint
