// Who is at the other end of a loopback connection: the kernel's socket
// table as /proc prints it, and both lookups against live connections.
#include "common/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace corvanta {
namespace {

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.family = AF_INET;
  endpoint.address = {a, b, c, d};
  endpoint.port = port;
  return endpoint;
}

TcpEndpoint v6_loopback(std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.family = AF_INET6;
  endpoint.address[15] = 1;
  endpoint.port = port;
  return endpoint;
}

// As the kernel prints it on a little-endian machine: a listener on
// 127.0.0.1:3000, both ends of a connection from port 50000 (the client run
// by user 1000, the server by user 0), a client that has gone to time-wait,
// and a request socket that shows the listener's owner.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23456 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:0BB8 01 00000000:00000000 00:00000000 00000000  1000        0 34567 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:0BB8 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 34568 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:C351 0100007F:0BB8 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000\n"
    "   4: 0100007F:0BB8 0200007F:C352 03 00000000:00000000 01:00000064 00000000     0        0 0 1 0000000000000000\n"
    "   5: 0100007F:C353 0100007F:0BB8 05 00000000:00000000 00:00000000 00000000  1001        0 0 1 0000000000000000\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:0BB8 01 00000000:00000000 00:00000000 00000000  1002        0 45678 1 0000000000000000 20 4 30 10 -1\n";

TEST(PeerOwner, FindsTheOwnerOfTheExactConnectionInTheKernelTable) {
  const auto server = v4(127, 0, 0, 1, 3000);
  struct Case {
    const char* what;
    std::string_view table;
    TcpEndpoint self, other;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"client end", kTcp, v4(127, 0, 0, 1, 50000), server, 1000},
      {"server end", kTcp, server, v4(127, 0, 0, 1, 50000), 0},
      {"time-wait reports uid 0 for everyone", kTcp, v4(127, 0, 0, 1, 50001), server, std::nullopt},
      {"request socket shows the listener's owner", kTcp, server, v4(127, 0, 0, 2, 50002), std::nullopt},
      {"a closed socket without a file", kTcp, v4(127, 0, 0, 1, 50003), server, std::nullopt},
      {"another port", kTcp, v4(127, 0, 0, 1, 50009), server, std::nullopt},
      {"another address", kTcp, v4(127, 0, 0, 2, 50000), server, std::nullopt},
      {"the listener never matches a connection", kTcp, server, v4(0, 0, 0, 0, 0), std::nullopt},
      {"IPv6", kTcp6, v6_loopback(50000), v6_loopback(3000), 1002},
      {"IPv6 end looked up in the IPv4 table", kTcp, v6_loopback(50000), v6_loopback(3000), std::nullopt},
      {"empty table", "", v4(127, 0, 0, 1, 50000), server, std::nullopt},
      {"heading only", kTcp.substr(0, kTcp.find('\n') + 1), v4(127, 0, 0, 1, 50000), server, std::nullopt},
      {"truncated line", kTcp.substr(0, kTcp.find("1000")), v4(127, 0, 0, 1, 50000), server, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_in_proc_table(c.table, c.self, c.other), c.owner) << c.what;
  }
}

// Both ends of a live loopback connection belong to this process.
struct Connection {
  UniqueFd listener, client, accepted;

  Connection() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(PeerOwner, BothLookupsFindThisUserAtTheOtherEndOfALiveConnection) {
  Connection connection;
  ASSERT_TRUE(connection.accepted.valid());
  bool available = false;
  EXPECT_EQ(peer_owner_by_sock_diag(connection.accepted.get(), &available), ::geteuid());
  EXPECT_TRUE(available);
  EXPECT_EQ(peer_owner_by_proc_table(connection.accepted.get()), ::geteuid());
  EXPECT_EQ(peer_owner_by_proc_table(connection.client.get()), ::geteuid());
  EXPECT_TRUE(peer_is_same_user(connection.accepted.get()));

  // A socket without a peer has no owner to find.
  EXPECT_EQ(peer_owner(connection.listener.get()), std::nullopt);
  EXPECT_FALSE(peer_is_same_user(connection.listener.get()));
}

TEST(PeerOwner, APeerWhoseSocketIsGoneIsAStranger) {
  Connection connection;
  ASSERT_TRUE(connection.accepted.valid());
  // The client closes first and its socket loses its file: nobody owns it any more.
  connection.client.reset();
  EXPECT_EQ(peer_owner_by_sock_diag(connection.accepted.get()), std::nullopt);
  EXPECT_EQ(peer_owner_by_proc_table(connection.accepted.get()), std::nullopt);
  EXPECT_FALSE(peer_is_same_user(connection.accepted.get()));
}

}  // namespace
}  // namespace corvanta
