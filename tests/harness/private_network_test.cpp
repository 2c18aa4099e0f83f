// The private network that peer tests run in: its own interfaces only, and no route off this
// computer.
#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/private_network.hpp"

namespace velmora {
namespace {

int connect_udp(const char* address) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(19302);
    inet_pton(AF_INET, address, &to.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int error = rc == 0 ? 0 : errno;
    close(fd);
    return error;
}

TEST(PrivateNetwork, ReachesItsOwnAddressesAndNothingElse) {
    VELMORA_IN_PRIVATE_NETWORK();
    EXPECT_EQ(connect_udp("198.18.0.1"), 0);
    EXPECT_EQ(connect_udp("198.18.0.2"), 0);
    EXPECT_EQ(connect_udp("127.0.0.1"), 0);
    // An address off this computer (TEST-NET-1) has no route.
    EXPECT_EQ(connect_udp("192.0.2.1"), ENETUNREACH);
    addrinfo* found = nullptr;
    EXPECT_NE(getaddrinfo("stun.l.google.com", "19302", nullptr, &found), 0);
    if (found) freeaddrinfo(found);
}

}  // namespace
}  // namespace velmora
