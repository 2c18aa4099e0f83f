// The owner of a connection's far end inside this computer, from the kernel's socket
// diagnostics and from the /proc files alike: this user's own sockets, another user's listener,
// IPv4 on an IPv6 socket, and what is no connected TCP socket at all.
#include "platform/net/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/other_user_listener.hpp"

namespace velmora {
namespace {

using testing::OtherUserListener;

constexpr SocketTable kTables[] = {SocketTable::any, SocketTable::diagnostics, SocketTable::proc_files};

const char* table_name(SocketTable t) {
    return t == SocketTable::any ? "any" : t == SocketTable::diagnostics ? "diagnostics" : "proc files";
}

struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// A listener of this process on the loopback of `family`, at a port the kernel picks.
int listen_on_loopback(int family, uint16_t& port) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof(in);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        size = sizeof(in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return fd;
}

// A client socket of `family` connected to `address` (text) and `port`.
int connect_to(int family, const char* address, uint16_t port) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int ok = 0;
    if (family == AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, address, &in.sin_addr);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &in6.sin6_addr);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&in6), sizeof(in6));
    }
    if (ok != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SocketOwner, BothEndsOfAConnectionOfThisProcessAreThisUsers) {
    struct Case {
        int listener_family;
        int client_family;
        const char* address;
    };
    for (const auto& [listener_family, client_family, address] : std::initializer_list<Case>{
             {AF_INET, AF_INET, "127.0.0.1"},
             {AF_INET6, AF_INET6, "::1"},
             // An IPv6 socket reaching an IPv4 listener through a mapped address.
             {AF_INET, AF_INET6, "::ffff:127.0.0.1"},
         }) {
        SCOPED_TRACE(address);
        uint16_t port = 0;
        Socket listener(listen_on_loopback(listener_family, port));
        if (listener.fd < 0 && listener_family == AF_INET6) continue;  // no IPv6 loopback here
        ASSERT_GE(listener.fd, 0);
        Socket client(connect_to(client_family, address, port));
        ASSERT_GE(client.fd, 0);
        Socket server(accept(listener.fd, nullptr, nullptr));
        ASSERT_GE(server.fd, 0);
        for (SocketTable table : kTables) {
            EXPECT_EQ(peer_socket_uid(client.fd, table), getuid()) << table_name(table);
            EXPECT_EQ(peer_socket_uid(server.fd, table), getuid()) << table_name(table);
        }
    }
}

TEST(SocketOwner, AConnectionNotYetAcceptedIsOwnedByItsListenersUser) {
    uint16_t port = 0;
    Socket listener(listen_on_loopback(AF_INET, port));
    ASSERT_GE(listener.fd, 0);
    Socket client(connect_to(AF_INET, "127.0.0.1", port));
    ASSERT_GE(client.fd, 0);
    for (SocketTable table : kTables) EXPECT_EQ(peer_socket_uid(client.fd, table), getuid()) << table_name(table);
}

TEST(SocketOwner, AnotherUsersListenerIsNamedAsThatUser) {
    if (!OtherUserListener::available()) GTEST_SKIP() << "only root can start a server as another user";
    OtherUserListener other;
    ASSERT_NE(other.port(), 0);
    Socket client(connect_to(AF_INET, "127.0.0.1", other.port()));
    ASSERT_GE(client.fd, 0);
    for (SocketTable table : kTables)
        EXPECT_EQ(peer_socket_uid(client.fd, table), testing::kOtherUid) << table_name(table);
}

TEST(SocketOwner, NothingIsFoundForWhatIsNoConnectedTcpSocket) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket first(pair[0]);
    Socket second(pair[1]);
    Socket unconnected(socket(AF_INET, SOCK_STREAM, 0));
    Socket datagram(socket(AF_INET, SOCK_DGRAM, 0));
    for (SocketTable table : kTables) {
        SCOPED_TRACE(table_name(table));
        EXPECT_EQ(peer_socket_uid(first.fd, table), std::nullopt);
        EXPECT_EQ(peer_socket_uid(unconnected.fd, table), std::nullopt);
        EXPECT_EQ(peer_socket_uid(datagram.fd, table), std::nullopt);
        EXPECT_EQ(peer_socket_uid(-1, table), std::nullopt);
    }
}

}  // namespace
}  // namespace velmora
