// SPDX-License-Identifier: MIT
// Helpers of netbed.hpp: ip and nft run as commands.
#include "netbed.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testfault {

namespace {

bool run_quiet(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

void run(const std::string &cmd) {
    if (!run_quiet(cmd)) throw std::runtime_error("failed: " + cmd);
}

// The local ports of established IPv4 connections to `ip` (/proc/net/tcp).
std::set<int> ports_connected_to(const std::string &ip) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    char want[16];
    std::snprintf(want, sizeof want, "%08X", a.s_addr);
    std::set<int> ports;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (state != "01" || remote.compare(0, 8, want) != 0) continue;
        ports.insert(static_cast<int>(std::strtol(local.substr(9).c_str(), nullptr, 16)));
    }
    return ports;
}

// Removes what a test bed of a process that no longer runs left behind
// (killed by a time-out, say): its namespace and its veth pair.
void remove_leftovers() {
    FILE *list = popen("ip netns list 2>/dev/null", "r");
    if (!list) return;
    std::vector<long> dead;
    char line[256];
    while (std::fgets(line, sizeof line, list)) {
        long pid = 0;
        if (std::sscanf(line, "qvfault-%ld", &pid) == 1 && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 &&
            errno == ESRCH)
            dead.push_back(pid);
    }
    pclose(list);
    for (long pid : dead) {
        run_quiet("ip link del qvfh" + std::to_string(pid));
        run_quiet("ip netns del qvfault-" + std::to_string(pid));
    }
}

}  // namespace

bool netbed::possible() {
    return geteuid() == 0 && access("/usr/sbin/ip", X_OK) == 0 && access("/usr/sbin/nft", X_OK) == 0;
}

netbed::netbed() {
    const long id = static_cast<long>(getpid());
    ns_ = "qvfault-" + std::to_string(id);
    host_veth_ = "qvfh" + std::to_string(id);
    ns_veth_ = "qvfn" + std::to_string(id);
    // A /30 of 10.231.0.0/16 picked by the process id.
    const long net = (id % 16384) * 4;
    host_ip_ = "10.231." + std::to_string(net / 256) + "." + std::to_string(net % 256 + 1);
    server_ip_ = "10.231." + std::to_string(net / 256) + "." + std::to_string(net % 256 + 2);
    remove_leftovers();
    try {
        run("ip netns add " + ns_);
        made_ns_ = true;
        run("ip link add " + host_veth_ + " type veth peer name " + ns_veth_);
        made_veth_ = true;
        run("ip link set " + ns_veth_ + " netns " + ns_);
        run("ip addr add " + host_ip_ + "/30 dev " + host_veth_);
        run("ip link set " + host_veth_ + " up");
        const std::string in = "ip netns exec " + ns_ + " ";
        run(in + "ip addr add " + server_ip_ + "/30 dev " + ns_veth_);
        run(in + "ip link set " + ns_veth_ + " up");
        run(in + "ip link set lo up");
        nft("add table inet qvfault; "
            "add chain inet qvfault in { type filter hook input priority 0; }; "
            "add chain inet qvfault out { type filter hook output priority 0; }");
    } catch (...) {
        remove();
        throw;
    }
}

netbed::~netbed() { remove(); }

void netbed::remove() {
    if (made_veth_) run_quiet("ip link del " + host_veth_);
    if (made_ns_) run_quiet("ip netns del " + ns_);
    made_veth_ = made_ns_ = false;
}

std::vector<std::string> netbed::exec_prefix() const { return {"/usr/sbin/ip", "netns", "exec", ns_}; }

void netbed::nft(const std::string &commands) const { run("ip netns exec " + ns_ + " nft '" + commands + "'"); }

void netbed::partition(bool on) {
    if (on)
        nft("add rule inet qvfault in drop; add rule inet qvfault out drop");
    else
        heal();
}

void netbed::kill_established() {
    std::set<int> ports = ports_connected_to(server_ip_);
    if (ports.empty()) return;
    std::string set;
    for (int p : ports) set += (set.empty() ? "" : ", ") + std::to_string(p);
    nft("add rule inet qvfault in tcp sport { " + set + " } drop; add rule inet qvfault out tcp dport { " + set +
        " } drop");
}

void netbed::partition_after(size_t bytes) {
    nft("add rule inet qvfault out quota over " + std::to_string(bytes) + " bytes drop");
}

void netbed::heal() { nft("flush chain inet qvfault in; flush chain inet qvfault out"); }

}  // namespace testfault
