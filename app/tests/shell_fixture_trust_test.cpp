// The trust-review fixture: only its own name raises it, and its certificate passes every
// check, so the review offers both kinds of trust.

#include <gtest/gtest.h>

#include "lumvar/app/shell/dialogs/certificate.hpp"
#include "lumvar/app/shell/fixture_trust.hpp"
#include "lumvar/app/store/conversion.hpp"

namespace lumvar::app::shell {
namespace {

TEST(FixtureTrust, TheReviewIsCannedAndPassesEveryCheck) {
  for (std::string_view other : {"", "1", "trust", "trust-review "}) EXPECT_FALSE(fixture_trust_prompt(other)) << other;
  const auto p = fixture_trust_prompt("trust-review");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "WTP SCADA");
  EXPECT_EQ(p->trust_mode, TrustMode::None);
  opc_engine::ConnectionRecord probe;
  probe.state = opc_engine::ConnState::AwaitingTrust;
  probe.trust_review = p->review;
  const auto review = store::certificate_checks(probe);
  ASSERT_TRUE(review);
  ASSERT_EQ(review->checks.size(), 6u);
  for (const auto& c : review->checks) EXPECT_TRUE(c.passed) << c.name;
  const auto summary = dialogs::certificate_summary(p->review.certificate);
  EXPECT_EQ(summary.valid_from, "2025-03-01");
  EXPECT_EQ(p->thumbprint, summary.sha1);
  EXPECT_EQ(summary.sha1.size(), 59u);  // 20 bytes in pairs with colons
}

}  // namespace
}  // namespace lumvar::app::shell
