#include "platform/net/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velmora {

namespace {

// One end of a connection as the kernel's tables hold it: the address in network order (four
// bytes for IPv4, sixteen for IPv6) and the port in network order.
struct End {
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;  // network order
};

struct Connection {
    int family = AF_INET;
    End local;
    End peer;
};

End end_of(const sockaddr_storage& s) {
    End e;
    if (s.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(s);
        std::memcpy(e.address.data(), &in.sin_addr, 4);
        e.port = in.sin_port;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
        std::memcpy(e.address.data(), &in6.sin6_addr, 16);
        e.port = in6.sin6_port;
    }
    return e;
}

std::optional<Connection> connection_of(int fd) {
    int type = 0;
    int protocol = 0;
    socklen_t size = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return std::nullopt;
    size = sizeof(protocol);
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_TCP) return std::nullopt;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof(local);
    socklen_t peer_size = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return std::nullopt;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return std::nullopt;
    if (local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return std::nullopt;
    return Connection{local.ss_family, end_of(local), end_of(peer)};
}

bool is_v4_mapped(const End& e) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(e.address.data(), kPrefix, 12) == 0;
}

// An address as sixteen bytes, an IPv4 one mapped into IPv6.
std::array<uint8_t, 16> as_sixteen(const uint8_t* address, int family) {
    std::array<uint8_t, 16> out{};
    if (family == AF_INET6) {
        std::memcpy(out.data(), address, 16);
    } else {
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, address, 4);
    }
    return out;
}

// The other forms of the same connection in the kernel's tables: an IPv4 connection of an IPv6
// socket as the IPv4 table holds it, and an IPv4 one whose other end may be an IPv6 socket.
std::optional<Connection> as_ipv4(const Connection& c) {
    if (c.family != AF_INET6 || !is_v4_mapped(c.local) || !is_v4_mapped(c.peer)) return std::nullopt;
    Connection v4{AF_INET, {}, {}};
    std::memcpy(v4.local.address.data(), c.local.address.data() + 12, 4);
    std::memcpy(v4.peer.address.data(), c.peer.address.data() + 12, 4);
    v4.local.port = c.local.port;
    v4.peer.port = c.peer.port;
    return v4;
}

std::optional<Connection> as_mapped(const Connection& c) {
    if (c.family != AF_INET) return std::nullopt;
    Connection v6{AF_INET6, {}, {}};
    v6.local.address = as_sixteen(c.local.address.data(), AF_INET);
    v6.peer.address = as_sixteen(c.peer.address.data(), AF_INET);
    v6.local.port = c.local.port;
    v6.peer.port = c.peer.port;
    return v6;
}

// ---- the kernel's socket diagnostics ----

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One exact lookup: the socket whose own end is `c.peer` and whose peer is `c.local`.
std::optional<uint32_t> diagnostics_uid(const Connection& c) {
    Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return std::nullopt;
    // The kernel answers at once; the limit only keeps a broken table from holding a caller.
    timeval limit{1, 0};
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(c.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = c.peer.port;
    id.idiag_dport = c.local.port;
    const size_t bytes = c.family == AF_INET ? 4 : 16;
    std::memcpy(id.idiag_src, c.peer.address.data(), bytes);
    std::memcpy(id.idiag_dst, c.local.address.data(), bytes);
    id.idiag_if = 0;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message)))
        return std::nullopt;

    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    const ssize_t got = recv(nl.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The answer must be the very socket asked about, not one the lookup fell back to. An
        // IPv4 connection may be answered by an IPv6 socket and the other way round.
        const auto found_own = as_sixteen(reinterpret_cast<const uint8_t*>(found->id.idiag_src), found->idiag_family);
        const auto found_peer = as_sixteen(reinterpret_cast<const uint8_t*>(found->id.idiag_dst), found->idiag_family);
        if (found->id.idiag_sport != c.peer.port || found->id.idiag_dport != c.local.port) continue;
        if (found_own != as_sixteen(c.peer.address.data(), c.family) ||
            found_peer != as_sixteen(c.local.address.data(), c.family))
            continue;
        return found->idiag_uid;
    }
    return std::nullopt;
}

// ---- /proc/net/tcp and tcp6 ----

// An end as those files write it: each 32-bit word of the address as the kernel holds it, in
// hexadecimal, then the port in host order.
std::string proc_text(const End& e, int family) {
    std::string out;
    const int words = family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, e.address.data() + 4 * i, 4);
        out += fmt::format("{:08X}", word);
    }
    return out + fmt::format(":{:04X}", ntohs(e.port));
}

std::optional<uint32_t> proc_uid(const Connection& c) {
    std::ifstream table(c.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return std::nullopt;
    const std::string own = proc_text(c.peer, c.family);
    const std::string other = proc_text(c.local, c.family);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local != own || remote != other) continue;
        try {
            return static_cast<uint32_t>(std::stoul(uid));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> lookup(const Connection& c, SocketTable table) {
    if (table != SocketTable::proc_files)
        if (auto uid = diagnostics_uid(c)) return uid;
    if (table != SocketTable::diagnostics)
        if (auto uid = proc_uid(c)) return uid;
    return std::nullopt;
}

}  // namespace

std::optional<uint32_t> peer_socket_uid(int fd, SocketTable table) {
    const auto connection = connection_of(fd);
    if (!connection) return std::nullopt;
    if (auto uid = lookup(*connection, table)) return uid;
    // An IPv4 connection of an IPv6 socket may have an IPv4 socket at its other end, and an
    // IPv4 socket an IPv6 one.
    if (const auto v4 = as_ipv4(*connection)) return lookup(*v4, table);
    if (const auto v6 = as_mapped(*connection)) return lookup(*v6, table);
    return std::nullopt;
}

}  // namespace velmora
