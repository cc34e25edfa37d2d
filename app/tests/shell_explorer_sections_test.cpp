// The explorer's Watch lists and Certificates sections: recent entries from the watch-list
// state, the certificate list and its groups, and the PKI folder scan over real files.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "lumvar/app/shell/explorer/sections.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "opc_engine/pki.hpp"
#include "shell_test_util.hpp"

namespace lumvar::app::shell::explore {
namespace {

using K = CertificateKind;
using namespace std::chrono;

TEST(WatchListsSection, RecentEntriesNewestFirstWithCountAndConnection) {
  watch::WatchState w;
  opc_core::WatchList three;
  three.items.resize(3);
  w.recent.remember({"/home/u/lists/old.uawatch.yaml", "", three, std::nullopt});
  // A list that failed to load stays among the recent ones with a count of 0. It is remembered
  // last and so comes first.
  w.recent.remember({"/home/u/lists/broken.uawatch.yaml", "", std::unexpected(std::string("bad")), std::nullopt});
  // The source ties the tab keyed by "plc" to the file's path. The entry finds its connection by
  // that path, so broken.uawatch.yaml, with no source, shows none.
  w.sources[{"plc", 4}] = "/home/u/lists/old.uawatch.yaml";
  const auto e = recent_watch_entries(w);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], (RecentWatchEntry{"/home/u/lists/broken.uawatch.yaml", "broken.uawatch.yaml", "", 0}));
  EXPECT_EQ(e[1], (RecentWatchEntry{"/home/u/lists/old.uawatch.yaml", "old.uawatch.yaml", "plc", 3}));
  EXPECT_EQ(watch_lists_line(false), "Recent watch lists");
  // The canned workspace line belongs to the fixture alone, even where a live entry has no
  // folder in its path.
  EXPECT_EQ(watch_lists_line(true), "~/plant-watch \xC2\xB7 git main");
  // A path without a folder has no separator to cut at, so the whole path serves as the title.
  watch::WatchState bare;
  bare.recent.remember({"plant.uawatch.yaml", "", three, std::nullopt});
  const auto live = recent_watch_entries(bare);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].path, live[0].title);
}

opc_engine::CertificateSummary cert(std::string cn, system_clock::time_point to, std::string thumbprint) {
  opc_engine::CertificateSummary c;
  c.subject = "CN=" + cn + ", O=Plant";
  c.common_name = cn;
  c.not_after = to;
  c.thumbprint = std::move(thumbprint);
  return c;
}

TEST(CertificatesSection, EntriesByKindWithDaysLeftAndConnectionChip) {
  // The time is fixed and passed in, so the expected dates and days do not depend on the day the
  // test runs. The expiry times lie whole days away, which keeps "23 days left" exact.
  const auto now = sys_days{year{2026} / 10 / 13} + hours{12};
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  ServerList servers;
  servers.servers.push_back(ServerEntry{.key = "wtp", .name = "Treatment SCADA"});
  const std::vector<FolderCertificate> folder = {
      {K::Issuer, cert("Water Plant CA", now + days{900}, "CA")},
      {K::TrustedServer, cert("wtp-scada", now + days{23}, "AA")},
      {K::TrustedServer, cert("historian", now + days{475}, "BB")},
      {K::Rejected, cert("rogue", now + days{10}, "CC")},
      {K::TrustedServer, cert("old-plc", now - days{2}, "DD")},
  };
  // Each pair joins a connection to the thumbprint it accepted. "AA" leads to "wtp", which has a
  // row and gives its name; "BB" leads to "gone", which has none, so historian gets no connection.
  const AcceptedCertificates accepted = {{"wtp", "AA"}, {"gone", "BB"}};
  auto own = cert("OPC Lumvar", now + days{3650}, "0123456789ABCDEF0123456789ABCDEF01234567");
  const auto e = certificate_entries(own, folder, accepted, servers, now_s);
  // The order goes by kind, not by the folder's: own, rejected, trusted, issuers, with the given
  // order kept inside a kind. Near expiries are told in days (10, 23), distant ones as a date (475
  // days on is 2028-01-31), and past ones as expired. The own thumbprint is cut to its first four
  // bytes.
  const std::vector<CertificateEntry> expected = {
      {own.subject, "to 2036-10-10 \xC2\xB7 SHA-1 01:23:45:67...", std::nullopt, false, K::Own},
      {"CN=rogue", "10 days left", std::nullopt, true, K::Rejected},
      {"CN=wtp-scada", "Treatment SCADA \xC2\xB7 23 days left", "wtp", true, K::TrustedServer},
      {"CN=historian", "to 2028-01-31", std::nullopt, false, K::TrustedServer},  // its connection has no row
      {"CN=old-plc", "expired 2026-10-11", std::nullopt, true, K::TrustedServer},
      {"CN=Water Plant CA", "to 2029-03-31", std::nullopt, false, K::Issuer},
  };
  EXPECT_EQ(e, expected);
  // Without an own certificate the list says so instead of naming a made-up one.
  const auto none = certificate_entries(std::nullopt, {}, {}, servers, now_s);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].title, "No own certificate");
  // The missing certificate is marked for attention, as the near and past expiries above are.
  EXPECT_TRUE(none[0].attention);
}

TEST(CertificatesSection, GroupsLeaveEmptyKindsOutAndCountTrustedAndIssuers) {
  struct Case {
    std::vector<K> kinds;
    std::vector<std::pair<std::string, std::string>> groups;  // title, hint
  };
  // Trusted servers and issuers show their number, while the own and rejected groups have fixed
  // hints. A kind without entries gives no heading, so an empty list gives no groups.
  const Case cases[] = {
      {{K::Issuer, K::Issuer}, {{"Issuers", "2"}}},
      {{K::Own, K::Rejected, K::TrustedServer, K::TrustedServer, K::TrustedServer, K::Issuer},
       {{"Application instance", ""}, {"Rejected", "waiting for review"}, {"Trusted servers", "3"}, {"Issuers", "1"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<CertificateEntry> entries;
    // Grouping reads only the kind, so the other fields are fillers.
    for (const K k : c.kinds) entries.push_back({"t", "d", std::nullopt, false, k});
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& g : certificate_groups(entries)) got.emplace_back(g.title, g.hint);
    EXPECT_EQ(got, c.groups);
  }
  const auto fixture = certificate_groups(fixture_certificates());
  ASSERT_EQ(fixture.size(), 3u);
  // A group holds positions in the list it was made from, not copies, so it is valid only with
  // that same list in the same order.
  EXPECT_EQ(fixture[1].entries, (std::vector<std::size_t>{1, 2, 3, 4}));
}

TEST(CertificatesSection, FolderScanReadsTheThreeListsAndSkipsWhatDoesNotParse) {
  TempDir dir;
  // A real certificate is made in the folder that is scanned later. It must not show up by itself,
  // as the scan covers the three lists and the count below leaves no room for it.
  const auto own = opc_engine::pki::create_own_certificate(dir.path(), "urn:test:opc-lumvar", "test-host");
  ASSERT_TRUE(own.has_value()) << own.error();
  for (const char* folder : {"trusted/certs", "issuers/certs"}) {
    std::filesystem::create_directories(dir.path() / folder);
    // The same bytes go into both folders, so the kind can come only from the folder, and one
    // certificate in two lists must give two entries.
    std::ofstream(dir.path() / folder / "a.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(own->der.data()), static_cast<std::streamsize>(own->der.size()));
  }
  std::filesystem::create_directories(dir.path() / "rejected/certs");
  // The name ends in .der, so it is the content that rules this file out. One unreadable file must
  // not end the scan or hide the others.
  std::ofstream(dir.path() / "rejected/certs/junk.der") << "not a certificate";
  const auto scanned = scan_pki_certificates(dir.path());
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(scanned[0].kind, K::TrustedServer);
  EXPECT_EQ(scanned[1].kind, K::Issuer);
  EXPECT_FALSE(scanned[0].summary.thumbprint.empty());
  // A PKI folder that does not exist yet gives an empty list, not an exception.
  EXPECT_TRUE(scan_pki_certificates(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace lumvar::app::shell::explore
