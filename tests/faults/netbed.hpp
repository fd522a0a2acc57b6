// SPDX-License-Identifier: MIT
// A network namespace joined to this one by a veth pair, with nftables
// rules inside it that drop packets on command: the test bed for paths that
// die without a reset. Names (namespace, veths) carry the process id, so that
// tests running at the same time do not meet; the destructor removes all,
// and a new bed removes what one of a process that no longer runs left.
// Needs root.
#ifndef QVPLUS_TEST_NETBED_HPP
#define QVPLUS_TEST_NETBED_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace testfault {

class netbed {
public:
    netbed();
    ~netbed();
    netbed(const netbed &) = delete;
    netbed &operator=(const netbed &) = delete;

    // Whether this process may make namespaces (root with ip and nft).
    static bool possible();

    const std::string &server_ip() const { return server_ip_; }
    // The command that runs a program inside the namespace.
    std::vector<std::string> exec_prefix() const;

    // Every packet, both ways, is dropped (true) or let through again (false).
    void partition(bool on);
    // Every TCP connection established now between the two sides loses all
    // its packets from now on; later connections pass.
    void kill_established();
    // Packets from the server side are dropped once `bytes` more have left.
    void partition_after(size_t bytes);
    // Removes every drop rule.
    void heal();

private:
    void nft(const std::string &commands) const;
    void remove();
    std::string ns_, host_veth_, ns_veth_, host_ip_, server_ip_;
    bool made_ns_ = false, made_veth_ = false;
};

}  // namespace testfault

#endif
