#include "ports/ports.hpp"

#include <gtest/gtest.h>

#include <tuple>

using namespace kv::ports;

TEST(PortLabel, TableAndRanges) {
  struct Case {
    std::uint16_t port;
    const char* label;
    const char* category;
  } cases[] = {
      {80, "HTTP", "system"},          {443, "HTTPS", "system"},        {22, "System", "system"},
      {1023, "System", "system"},      {1024, "Unknown", "other"},      {3000, "Dev Server", "dev"},
      {3999, "Dev Server", "dev"},     {4000, "Dev Server", "dev"},     {4001, "Unknown", "other"},
      {4200, "Angular Dev", "dev"},    {5173, "Vite Dev", "dev"},       {5432, "PostgreSQL", "database"},
      {5999, "Dev Server", "dev"},     {6379, "Redis", "database"},     {7999, "Unknown", "other"},
      {8443, "HTTPS Dev", "dev"},      {8999, "Dev Server", "dev"},     {9000, "Unknown", "other"},
      {9229, "Node Debugger", "dev"},  {7575, "Kestoravin", "dev"},     {27018, "MongoDB", "database"},
  };
  for (const auto& c : cases) {
    const auto l = port_label(c.port);
    EXPECT_EQ(l.label, c.label) << c.port;
    EXPECT_EQ(l.category, c.category) << c.port;
  }
}

TEST(LsofParser, StateRulesAndDeduplication) {
  // Each line starts with a letter for its field, and an n line belongs to the last p and c lines
  // before it. The unparsable pid therefore has to clear the current process, or port 4000 would
  // be credited to node.
  const char* out =
      "p501\ncnode\nf23\nn*:3000\nf24\nn[::1]:3000\n"   // same port over IPv6: listed once
      "pbad\ncghost\nn*:4000\n"                         // bad pid: its n lines are skipped
      "p+77\ncpostgres\nn127.0.0.1:5432\n"             // a leading + is accepted
      "p88\ncredis-server\nn  [::1]:6379  \r\n"        // trimmed address, CR dropped
      "nlocalhost\nn*:*\nn*:99999\nn*:00\n"            // no colon / no digits / out of range / port 0
      "p599\ncother\nn*:3000\n"                        // a second process on a taken port
      "\nx ignored\n";
  const auto ports = parse_lsof_output(out);
  // What remains is 3000, 5432 and 6379; the later process 599 on port 3000 loses to 501.
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].port, 3000);
  EXPECT_EQ(ports[0].pid, 501u);
  EXPECT_EQ(ports[0].process_name, "node");
  EXPECT_EQ(ports[0].local_address, "*:3000");
  // Listed the other way round, the lowest pid still names the port.
  const auto swapped = parse_lsof_output("p599\ncother\nn*:3000\np501\ncnode\nn[::1]:3000\n");
  ASSERT_EQ(swapped.size(), 1u);
  // The address comes from the same entry as the winning pid, so it changes from the star form to
  // [::1].
  EXPECT_EQ(std::tie(swapped[0].pid, swapped[0].process_name, swapped[0].local_address),
            std::make_tuple(501u, std::string("node"), std::string("[::1]:3000")));
  EXPECT_EQ(ports[0].label, "Dev Server");
  EXPECT_EQ(ports[1].port, 5432);
  EXPECT_EQ(ports[1].pid, 77u);
  EXPECT_EQ(ports[1].category, "database");
  EXPECT_EQ(ports[2].port, 6379);
  EXPECT_EQ(ports[2].local_address, "[::1]:6379");
  EXPECT_TRUE(parse_lsof_output("n*:80\n").empty());  // no process seen yet
  const auto bytes = parse_lsof_output("p9\ncp\x96\x8cres\nn*:5432\n");  // a name that is not UTF-8
  ASSERT_EQ(bytes.size(), 1u);
  // Each invalid byte is replaced on its own by the three bytes of U+FFFD, so two bad bytes give
  // two marks and the text stays valid UTF-8.
  EXPECT_EQ(bytes[0].process_name, "p\xEF\xBF\xBD\xEF\xBF\xBDres");
}

TEST(PortsTable, EmptyScanAndFilter) {
  const std::string header = "  Port      PID  Process                         Label            Address             \n" +
                             std::string(82, '-') + "\n";
  EXPECT_EQ(format_ports_table(std::vector<ListeningPort>{}, std::nullopt), header + "No listening ports found. You may need to run with sudo.\n");
  EXPECT_EQ(format_ports_table(std::vector<ListeningPort>{}, 5432), header + "No listening ports found. You may need to run with sudo.\n");
  const std::vector<ListeningPort> ports{{3000, 501, "node", "Dev Server", "dev", "*:3000", std::nullopt}};
  EXPECT_EQ(format_ports_table(ports, 5432), header);
  EXPECT_EQ(format_ports_table(ports, std::nullopt),
            header + "  3000      501  node                            Dev Server       *:3000              \n");
  EXPECT_EQ(kv::json::compact(to_json_value(ports)),
            R"([{"category":"dev","label":"Dev Server","local_address":"*:3000","pid":501,"port":3000,"process_name":"node","project":null}])");
  // A label that carries its project widens the column for every row, so addresses stay in line.
  std::vector<ListeningPort> with_project{{3000, 501, "node", "Dev Server", "dev", "*:3000", "~/src/shop"},
                                          {5432, 77, "postgres", "PostgreSQL", "db", "127.0.0.1:5432", std::nullopt}};
  EXPECT_EQ(format_ports_table(with_project, std::nullopt),
            "  Port      PID  Process                         Label                    Address             \n" +
                std::string(90, '-') +
                "\n  3000      501  node                            Dev Server · ~/src/shop  *:3000              \n"
                "  5432       77  postgres                        PostgreSQL               127.0.0.1:5432      \n");
}

// Read from the kernel: what the empty message and the count line say depends on why sockets
// have no visible process.
TEST(PortsTable, DirectScanTellsWhySomeSocketsHaveNoProcess) {
  const std::string header = "  Port      PID  Process                         Label            Address             \n" +
                             std::string(82, '-') + "\n";
  const ListeningPort node{3000, 501, "node", "Dev Server", "dev", "*:3000", std::nullopt};
  const std::string node_row = "  3000      501  node                            Dev Server       *:3000              \n";
  struct Case {
    std::vector<ListeningPort> ports;
    std::size_t hidden;
    bool for_rights;
    std::optional<std::uint16_t> only;
    std::string tail;
  };
  const Case cases[] = {
      {{}, 0, false, std::nullopt, "No listening ports found.\n"},
      {{}, 2, true, std::nullopt, "No listening ports of your processes; 2 belong to other users' processes. Run with sudo to see them.\n"},
      {{}, 1, false, std::nullopt,
       "No listening ports of visible processes; 1 is held by no process visible here (the kernel's own, or another container's).\n"},
      {{node}, 1, true, std::nullopt, node_row + "1 more listening port belongs to other users' processes; run with sudo to see them.\n"},
      {{node}, 3, false, std::nullopt,
       node_row + "3 more listening ports are held by no process visible here (the kernel's own, or another container's).\n"},
      {{node}, 3, true, 3000, node_row},  // a filter names one port: no count of the others
  };
  for (const auto& c : cases) {
    PortScan scan{c.ports, true, c.hidden, c.for_rights, {}};
    EXPECT_EQ(format_ports_table(scan, c.only), header + c.tail);
  }
}

// A socket on every interface whose holder cannot be seen is a row of its own, not a count: it
// is reachable from the network. One on loopback only stays in the count.
TEST(PortsTable, HiddenHoldersOfAllInterfaceSocketsGetRows) {
  kv::platform::ListenerScan scan;
  scan.owned = {{3000, 501, "node", "*:3000"}};
  scan.unowned = 1;
  scan.unowned_any_address = {{1, 5432, "*:5432"}, {2, 5432, "[::]:5432"}, {3, 3000, "[::]:3000"}, {4, 22, "*:22"}};
  const PortScan ports = ports_from_listeners(scan);
  ASSERT_EQ(ports.hidden_any_address.size(), 2u);  // 3000 has its row; 5432's pair is one port
  EXPECT_EQ(format_ports_table(ports, std::nullopt),
            "  Port      PID  Process                         Label            Address             \n" + std::string(82, '-') +
                "\n    22        —  —                               System           *:22                \n"
                "  3000      501  node                            Dev Server       *:3000              \n"
                "  5432        —  —                               PostgreSQL       *:5432              \n"
                "1 more listening port is held by no process visible here (the kernel's own, or another container's).\n");
}

// SO_REUSEPORT gives each process a socket of its own on one port, in no particular order.
TEST(PortsTable, ASharedPortIsNamedByItsLowestPid) {
  kv::platform::ListenerScan scan;
  // The lowest pid is neither first nor last among the three sockets on 8080, so keeping whichever
  // comes first or last would fail. The IPv6 socket joins the same port.
  scan.owned = {{8080, 4321, "worker", "*:8080"}, {8080, 1234, "kvaud3verylongname", "*:8080"}, {22, 1, "init", "*:22"},
                {8080, 2000, "worker", "[::]:8080"}};
  const PortScan ports = ports_from_listeners(scan);
  ASSERT_EQ(ports.ports.size(), 2u);
  // The result is ordered by port, so 22 moves ahead of 8080 although it was listed later.
  EXPECT_EQ(ports.ports[0].port, 22);
  EXPECT_EQ(std::tie(ports.ports[1].pid, ports.ports[1].process_name), std::make_tuple(1234u, std::string("kvaud3verylongname")));
}
