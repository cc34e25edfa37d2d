/*
 * Settles how a pause or resume sent for subscriptions came out, and words the result as a single
 * notice. publishing_answer compares the engine's record with what was sent and returns nothing
 * while the outcome is open. Its answers go through PublishingPress::answered, which moves each
 * name from waiting into made, kept or refused. press_notice holds back until waiting is empty or
 * the deadline has passed, then composes its text from those three lists.
 */
#include "lumvar/app/shell/publishing/pause.hpp"

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/items/pending.hpp"

namespace lumvar::app::shell::publishing {

namespace {

// The newest error of the subscription raised since the send: the list is bounded, so its length
// says nothing.
const opc_engine::EngineErrorRecord* refusal_since(const opc_engine::ConnectionRecord& rec,
                                                   const opc_engine::SubscriptionRecord& sub,
                                                   const PublishingSent& sent,
                                                   const std::deque<opc_engine::EngineErrorRecord>& errors) {
  // Walking back from the newest entry and stopping at the first older one relies on the list
  // being in time order. An error stamped exactly at sent.at still counts.
  for (auto it = errors.rbegin(); it != errors.rend() && it->at >= sent.at; ++it) {
    // The result points into the caller's deque, so it must be used before the deque changes.
    if (it->conn == rec.conn && it->sub == sub.sub) return &*it;
  }
  return nullptr;
}

// "Plant clock", "Plant clock and Fast trend", or past three names their count.
std::string names_text(const std::vector<std::string>& names) {
  if (names.size() > 3) return count_noun(names.size(), "subscription", "subscriptions");
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names give "A, B and C": the comma goes before B, " and " before the last.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Needs at least one name; press_notice checks that kept is not empty before each call.
std::string kept_text(const std::vector<std::string>& names, bool enabled) {
  const bool one = names.size() == 1;
  const char* then = enabled ? (one ? "it publishes again" : "they publish again")
                             : (one ? "it is paused" : "they are paused");
  return fmt::format("The server does not hold {} now; {} when it does.", names_text(names), then);
}

}  // namespace

// nullopt means undecided, so the caller has to ask again with a later record.
std::optional<PublishingAnswer> publishing_answer(const opc_engine::ConnectionRecord& rec,
                                                  const opc_engine::SubscriptionRecord& sub, const PublishingSent& sent,
                                                  const std::deque<opc_engine::EngineErrorRecord>& errors) {
  using Kind = PublishingAnswer::Kind;
  const bool as_asked = sub.publishing_enabled == sent.enabled;
  // The record shows a change the engine keeps as asked: only the server's own copy, once it
  // holds the subscription and nothing is kept for it, says what the server did.
  const bool held = opc_engine::on_server(rec, sub) && !sub.kept;
  // A change already known as kept can only end as Made or Refused; until the server holds the
  // subscription it stays undecided.
  if (sent.kept) {
    if (!held) return std::nullopt;
    if (as_asked) return PublishingAnswer{Kind::Made, {}};
    // Once held, a state other than the one asked for is a refusal even when no error is listed,
    // hence the fallback text.
    const auto* e = refusal_since(rec, sub, sent, errors);
    return PublishingAnswer{Kind::Refused,
                            e ? e->error.text() : "The server did not take it once it held the subscription again."};
  }
  // Here the record may match only because the engine keeps the change: paused as asked but with
  // sub.kept set gives Kept, not Made.
  if (as_asked) return PublishingAnswer{held ? Kind::Made : Kind::Kept, {}};
  // A mismatch without an error is no refusal yet, since the reply may still come.
  if (const auto* e = refusal_since(rec, sub, sent, errors)) return PublishingAnswer{Kind::Refused, e->error.text()};
  return std::nullopt;
}

// A key that is not waiting is ignored, so a second answer for the same key cannot list a name
// twice.
void PublishingPress::answered(const Key& key, const PublishingAnswer& answer) {
  const auto it = waiting.find(key);
  if (it == waiting.end()) return;
  switch (answer.kind) {
    case PublishingAnswer::Kind::Made: made.push_back(std::move(it->second)); break;
    case PublishingAnswer::Kind::Kept: kept.push_back(std::move(it->second)); break;
    case PublishingAnswer::Kind::Refused: refused.emplace_back(std::move(it->second), answer.why); break;
  }
  // Erased last, because the cases above move the name out through this iterator.
  waiting.erase(it);
}

std::optional<Notice> press_notice(PublishingPress& p, std::chrono::steady_clock::time_point now) {
  if (!p.waiting.empty()) {
    if (now - p.started < items::kAnswerDeadline) return std::nullopt;
    // Clearing waiting after this loop keeps a later call from adding the same timeouts again.
    for (auto& [key, name] : p.waiting) p.refused.emplace_back(std::move(name), "The server did not answer in time.");
    p.waiting.clear();
  }
  const char* done = p.enabled ? "resumed" : "paused";
  // Starts with a space so it can follow another sentence, and is empty when nothing was made.
  const auto others = [&] {
    return p.made.empty() ? std::string()
                          : fmt::format(" {} {} {}.", names_text(p.made), p.made.size() == 1 ? "is" : "are", done);
  };
  // One refusal is enough to give the notice the failure title and icon; what was kept or made
  // only follows in the text.
  if (!p.refused.empty()) {
    std::string why;
    // With one refusal the title carries the name, so the text is just the reason. Several are
    // written as "name: reason", joined by a middle dot.
    if (p.refused.size() == 1) {
      why = p.refused.front().second;
    } else {
      for (const auto& [name, text] : p.refused) {
        why += fmt::format("{}{}: {}", why.empty() ? "" : " \xC2\xB7 ", name, text);
      }
    }
    // The sentences that follow need the error's text ended as one.
    if (!why.empty() && why.back() != '.' && (!p.kept.empty() || !p.made.empty())) why += '.';
    if (!p.kept.empty()) why += " " + kept_text(p.kept, p.enabled);
    if (p.refused.size() == 1) return refusal_notice(p.refused.front().first, p.enabled, why + others());
    return Notice{fmt::format("{} were not {}", count_noun(p.refused.size(), "subscription", "subscriptions"), done),
                  why + others(), glyph(glyphs::kFailure)};
  }
  const auto icon = glyph(p.enabled ? glyphs::kResumed : glyphs::kPaused);
  // Nothing has reached the server yet, so the title says "Pause kept for ..." rather than
  // "Publishing paused".
  if (!p.kept.empty() && p.made.empty()) {
    return Notice{fmt::format("{} kept for {}", p.enabled ? "Resume" : "Pause",
                              p.kept.size() == 1 ? p.kept.front()
                                                 : count_noun(p.kept.size(), "subscription", "subscriptions")),
                  kept_text(p.kept, p.enabled), icon};
  }
  const auto title = fmt::format("Publishing {}", done);
  if (!p.kept.empty()) return Notice{title, kept_text(p.kept, p.enabled) + others(), icon};
  if (p.enabled) return Notice{title, "SetPublishingMode true", icon};
  return Notice{title, "SetPublishingMode false \xC2\xB7 items keep sampling on the server", icon};
}

Notice refusal_notice(const std::string& name, bool enabled, const std::string& why) {
  return Notice{fmt::format("{} was not {}", name, enabled ? "resumed" : "paused"), why, glyph(glyphs::kFailure)};
}

}  // namespace lumvar::app::shell::publishing
