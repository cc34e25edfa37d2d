// Servers as large as a plant's, for trying the window against them: on 127.0.0.1, one with a node
// of many references of distinct types and a folder of many children (wide_server.hpp), and one
// whose plant holds many retained conditions (condition_server.hpp). Prints "LISTENING <url>" for
// each, then runs until its standard input closes. A line "refuse STATUS PAGE" read there makes
// the wide server answer page PAGE of the folder's next Browses (0: the Browse itself, 1: its
// first BrowseNext) with the status code STATUS (as 0x80340000 or as a decimal number); "refuse
// 0 0" lifts it. The alarms server's subscriptions take "subscriptions refuse 1" (every
// CreateSubscription refused with BadTooManySubscriptions; 0 lifts it) and "subscriptions let-go"
// (every subscription let go of, the sessions living on), and "subscriptions held" prints one line
// "HELD <session> publishing on|off <interval ms> ms nodes <node,...>" for each subscription the
// live sessions hold, then "HELD END".
//
// usage: lumvar_plant_peer FOLDER [REFERENCES [CHILDREN [CONDITIONS]]]
//        defaults 50,000 references, 100,000 children, 1,500 conditions

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "condition_server.hpp"
#include "subscription_faults.hpp"
#include "wide_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [REFERENCES [CHILDREN [CONDITIONS]]]\n", argv[0]);
    return 2;
  }
  auto count = [&](int at, std::size_t fallback) {
    return argc > at ? static_cast<std::size_t>(std::strtoull(argv[at], nullptr, 10)) : fallback;
  };
  const std::filesystem::path folder = argv[1];
  wide_server::Options wide;
  wide.references = count(2, 50000);
  wide.children = count(3, 100000);
  wide.listed = true;
  condition_server::Options conditions;
  conditions.conditions = count(4, 1500);
  // Owned by the server, which answers the Publish requests they park on its thread.
  std::weak_ptr<subscription_faults::SubscriptionFaults> faults;
  conditions.subscriptions = [&faults](std::shared_ptr<tarnwick_server::SubscriptionRequests> inner) {
    auto made = std::make_shared<subscription_faults::SubscriptionFaults>(std::move(inner));
    faults = made;
    return made;
  };
  wide_server::WideServer nodes(folder / "wide", wide);
  condition_server::ConditionServer alarms(folder / "alarms", conditions);
  if (!nodes.started() || !alarms.started()) {
    std::fprintf(stderr, "the peer did not start: %s%s\n", nodes.why().c_str(), alarms.why().c_str());
    return 1;
  }
  std::printf("LISTENING %s wide\nLISTENING %s alarms\n", nodes.url().c_str(), alarms.url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    char status[32] = {};
    unsigned long page = 0;
    int on = 0;
    if (std::sscanf(line.c_str(), "subscriptions refuse %d", &on) == 1) {
      if (auto f = faults.lock()) f->refuse(on != 0);
      std::printf("REFUSING SUBSCRIPTIONS %d\n", on);
    } else if (line == "subscriptions let-go") {
      alarms.on_server([&] {
        if (auto f = faults.lock()) f->let_go_of_all();
      });
      std::printf("LET GO\n");
    } else if (line == "subscriptions held") {
      const auto held = alarms.on_server([&] {
        auto f = faults.lock();
        return f ? f->held_lines() : std::vector<std::string>{};
      });
      for (const auto& h : held) std::printf("HELD %s\n", h.c_str());
      std::printf("HELD END\n");
    } else if (std::sscanf(line.c_str(), "refuse %31s %lu", status, &page) == 2) {
      const auto code = static_cast<std::uint32_t>(std::strtoul(status, nullptr, 0));
      nodes.nodes().refuse(tarnwick_types::StatusCode(code), page);
      std::printf("REFUSING 0x%08X %lu\n", code, page);
    }
    std::fflush(stdout);
  }
  return 0;
}
