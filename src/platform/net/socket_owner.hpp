#pragma once
// Who is at the other end of a TCP connection inside this computer: the user that owns the
// socket the connection reached, looked up in the kernel's socket table by the connection's four
// addresses and ports. A local server can then be told from another user's program listening on
// the same loopback port.
#include <cstdint>
#include <optional>

namespace velmora {

enum class SocketTable {
    any,         // the kernel's socket diagnostics, then the /proc files when those fail
    diagnostics, // NETLINK_SOCK_DIAG only
    proc_files,  // /proc/net/tcp and /proc/net/tcp6 only
};

// The owner (uid) of the socket at the far end of `fd`, a connected TCP socket: the one whose own
// address and port are `fd`'s peer and whose peer is `fd`'s own. None when `fd` is not a
// connected TCP socket or no such socket is in the table (the far end is on another computer, in
// another network namespace, or gone).
std::optional<uint32_t> peer_socket_uid(int fd, SocketTable table = SocketTable::any);

}  // namespace velmora
