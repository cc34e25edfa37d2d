#pragma once
// The trust review a fixture run shows when OPC_LUMVAR_FIXTURE is "trust-review": a canned
// certificate of the fixture's WTP SCADA server waiting for a decision, so the review looks
// the same on every run.

#include <optional>
#include <string_view>

#include "lumvar/app/shell/trust.hpp"

namespace lumvar::app::shell {

inline constexpr std::string_view kTrustReviewFixture = "trust-review";

// The canned prompt for that fixture name; none for any other.
std::optional<TrustPrompt> fixture_trust_prompt(std::string_view fixture);

}  // namespace lumvar::app::shell
