#include <hostkit/NetworkMgr.h>
#include <platform/Spawn.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

// Runs body in a child process inside a network namespace of its own (a PC of its
// own), with the links made by the given "ip" commands. Needs root.
void InOwnNetwork(const std::vector<std::vector<std::string>>& ipCommands, const std::function<void()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    for (const auto& cmd : ipCommands) {
      std::vector<std::string> argv = {"ip"};
      argv.insert(argv.end(), cmd.begin(), cmd.end());
      plat::SpawnOptions opt;
      opt.searchPath = true;
      pid_t ip = plat::SpawnProcess("ip", argv, opt);
      if (ip < 0 || plat::WaitProcess(ip, 10000).value_or(-1) != 0) ::_exit(3);
    }
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no namespace, 3: an ip command failed, 1: a check failed (above)";
}

const std::vector<std::vector<std::string>> kWall = {
    // The wall adapter comes first by index.
    {"link", "add", "veth0", "index", "40", "address", "02:11:22:aa:bb:cc", "type", "veth", "peer", "name", "veth1",
     "index", "41", "address", "02:11:22:aa:bb:dd"},
    {"addr", "add", "10.77.0.2/24", "dev", "veth0"},
    // Two adapters without an address before one that has one.
    {"link", "add", "veth2", "index", "42", "address", "02:00:00:00:00:02", "type", "veth", "peer", "name", "veth3",
     "index", "43", "address", "02:00:00:00:00:03"},
    {"addr", "add", "10.77.128.3/17", "dev", "veth3"},
    // A leased address (it has a lifetime), as a DHCP client adds it.
    {"addr", "add", "10.88.0.5/24", "dev", "veth1", "valid_lft", "600", "preferred_lft", "600"},
    {"link", "set", "veth0", "up"},
};

TEST(NetworkMgrTest, NodeIdAddressAndDeviceIdInOwnNetwork) {
  InOwnNetwork(kWall, [] {
    NetworkMgr net;
    std::vector<uint8_t> mac;
    EXPECT_EQ(net.GetNodeID(&mac, "10.77.0.2"), 1);
    EXPECT_EQ(mac, (std::vector<uint8_t>{0x02, 0x11, 0x22, 0xAA, 0xBB, 0xCC}));

    std::string id = "kept";
    EXPECT_TRUE(net.GetDevID(&id));
    EXPECT_EQ(id, "02-11-22-AA-BB-CC");

    std::string ip;
    EXPECT_TRUE(net.GetLocalIpAddress(&ip, "veth0"));
    EXPECT_EQ(ip, "10.77.0.2");
    EXPECT_TRUE(net.GetLocalIpAddress(&ip));  // the first adapter
    EXPECT_EQ(ip, "10.77.0.2");
    EXPECT_FALSE(net.GetLocalIpAddress(&ip, "veth2"));  // no address
    EXPECT_FALSE(net.GetLocalIpAddress(&ip, "nosuch0"));

    // Nobody holds 10.77.0.9: -1 and nothing handed out.
    std::vector<uint8_t> untouched = {9};
    EXPECT_EQ(net.GetNodeID(&untouched, "10.77.0.9"), -1);
    EXPECT_EQ(untouched, std::vector<uint8_t>{9});

    // The walk goes past adapters without an address.
    EXPECT_EQ(net.GetNodeID(&mac, "10.77.128.3"), 1);
    EXPECT_EQ(mac, (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x03}));
    // An empty address means the first adapter.
    EXPECT_EQ(net.GetNodeID(&mac, ""), 1);
    EXPECT_EQ(mac[5], 0xCC);
    // Loopback is no adapter.
    EXPECT_EQ(net.GetNodeID(&mac, "127.0.0.1"), -1);

    std::string text;
    EXPECT_EQ(net.GetPhysicalAddress(&text, "veth3"), 1);
    EXPECT_EQ(text, "020000000003");
    EXPECT_EQ(NetworkMgr::AdapterNameByMac("021122aabbcc"), "veth0");
    EXPECT_EQ(NetworkMgr::AdapterNameByMac("0211223344FF"), "");
  });
}

TEST(NetworkMgrTest, InterfaceSettingsInOwnNetwork) {
  InOwnNetwork(kWall, [] {
    NetworkMgr net;
    std::string name, desc, ver, mac = "pre:", mode, ip, mask, gw, dns;
    ASSERT_TRUE(net.GetNetworkInfo(name, desc, ver, mac, mode, ip, mask, gw, dns, "10.77.128.3"));
    EXPECT_EQ(name, "veth3");
    EXPECT_EQ(mac, "pre:020000000003");  // appended
    EXPECT_EQ(mode, "Static");
    EXPECT_EQ(ip, "10.77.128.3");
    EXPECT_EQ(mask, "255.255.128.0");  // the real mask
    EXPECT_EQ(ver, "0.0");
    EXPECT_FALSE(net.GetNetworkInfo(name, desc, ver, mac, mode, ip, mask, gw, dns, "10.77.0.9"));

    ASSERT_TRUE(net.GetNetworkInfo(name, desc, ver, mac, mode, ip, mask, gw, dns, "10.88.0.5"));
    EXPECT_EQ(mode, "DHCP");
    EXPECT_TRUE(net.IsDHCPEnabled("10.88.0.5"));
    EXPECT_FALSE(net.IsDHCPEnabled("10.77.0.2"));
    EXPECT_FALSE(net.IsDHCPEnabled());  // the first Ethernet adapter is static
    EXPECT_TRUE(net.IsEthernetAdapterExist());

    std::string leased;
    EXPECT_TRUE(net.GetDhcpIpAddress(&leased, "021122AABBDD"));
    EXPECT_EQ(leased, "10.88.0.5");
    EXPECT_FALSE(net.GetDhcpIpAddress(&leased, "021122AABBCC"));  // static only
    EXPECT_FALSE(net.GetDhcpIpAddress(&leased, "0000000000AB"));  // no such adapter

    EXPECT_FALSE(net.ChangeNetworkInfo("021122AABBCC", true, "", "", ""));
    EXPECT_FALSE(net.UpdateNetworkInfo());
  });
}

TEST(NetworkMgrTest, NoAdapterAtAll) {
  InOwnNetwork({}, [] {
    NetworkMgr net;
    std::string id = "kept";
    EXPECT_FALSE(net.GetDevID(&id));
    EXPECT_EQ(id, "kept");
    std::vector<uint8_t> mac;
    EXPECT_EQ(net.GetNodeID(&mac), -1);
    EXPECT_TRUE(mac.empty());
    EXPECT_FALSE(net.IsEthernetAdapterExist());
  });
}

}  // namespace
