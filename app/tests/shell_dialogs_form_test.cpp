// The connection form: its checks with every message, the URL rules, number texts and the
// conversions to and from a saved profile.
#include <gtest/gtest.h>

#include "lumvar/app/shell/dialogs/form.hpp"

namespace d = lumvar::app::shell::dialogs;
namespace store = lumvar::app::store;
using d::FormField;

namespace {

// Passes every check as it stands, so a case built on it reports just the issues its own edit
// causes.
d::ConnectionForm valid_form() {
  auto f = d::ConnectionForm::new_connection(std::nullopt);
  f.name = "Line 3 PLC";
  f.url = "opc.tcp://plc.local:4840/line3";
  return f;
}

// Keeps the order validate_form returns, so comparing the result also checks the sorting, and
// turns the issues into pairs that gtest can compare and print.
std::vector<std::pair<FormField, std::string>> issues_of(const d::ConnectionForm& f) {
  std::vector<std::pair<FormField, std::string>> out;
  for (const auto& i : d::validate_form(f)) out.emplace_back(i.field, std::string(i.message));
  return out;
}

}  // namespace

TEST(DialogsForm, UrlRules) {
  struct Case {
    const char* url;
    const char* issue;  // nullptr: passes
  };
  // Leaving out the port is allowed, but a colon with nothing after it is not. Outer spaces are
  // trimmed, while a space before the port fails. The scheme is compared with its case, and a plus
  // sign is accepted in front of digits but not alone.
  const Case cases[] = {
      {"opc.tcp://host", nullptr},
      {"  opc.tcp://host:4840/path  ", nullptr},
      {"opc.tcp://host:", "The port is a number from 1 to 65535."},
      {"opc.tcp://:4840", "The address has no host."},
      {"opc.tcp:///x", "The address has no host."},
      {"OPC.TCP://host:4840", "Start with opc.tcp://, as in opc.tcp://host:4840/path."},
      {"http://host", "Start with opc.tcp://, as in opc.tcp://host:4840/path."},
      {"opc.tcp://[::1]:4840/x", nullptr},
      {"opc.tcp://[::1", "An IPv6 address needs its closing bracket."},
      {"opc.tcp://[]:4840", "The address has no host."},
      {"opc.tcp://[::1]x", nullptr},
      {"opc.tcp://[::1]:0", "The port is a number from 1 to 65535."},
      // An IPv6 literal without brackets would lose its last group to the port.
      {"opc.tcp://fe80::1", "Put an IPv6 address in brackets, as in opc.tcp://[fe80::1]:4840."},
      {"opc.tcp://host:0", "The port is a number from 1 to 65535."},
      {"opc.tcp://host:00", "The port is a number from 1 to 65535."},
      {"opc.tcp://host:65536", "The port is a number from 1 to 65535."},
      {"opc.tcp://host:-1", "The port is a number from 1 to 65535."},
      {"opc.tcp://host:+", "The port is a number from 1 to 65535."},
      {"opc.tcp://host:4840x", "The port is a number from 1 to 65535."},
      {"opc.tcp://host: 4840", "The port is a number from 1 to 65535."},
      {"opc.tcp://host:+4840", nullptr},
      {"opc.tcp://host:65535", nullptr},
  };
  for (const auto& c : cases) {
    const auto issue = d::url_issue(c.url);
    if (c.issue) {
      // An assertion and not an expectation, because the next line reads the optional.
      ASSERT_TRUE(issue) << c.url;
      EXPECT_EQ(*issue, c.issue) << c.url;
    } else {
      // The streamed *issue is evaluated only when the expectation fails, which is when the
      // optional holds a message.
      EXPECT_FALSE(issue) << c.url << ": " << *issue;
    }
  }
}

TEST(DialogsForm, WholeNumbersAndLocales) {
  EXPECT_EQ(d::read_whole_number(" +42 "), 42u);
  // The largest 32-bit value still reads. One more, 4294967296 in the list below, has to be
  // refused and not wrap round to 0.
  EXPECT_EQ(d::read_whole_number("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-", "-1", "4294967296", "1.5", "1e3", "++1", "12a"}) {
    EXPECT_FALSE(d::read_whole_number(bad)) << bad;
  }
  // Empty entries between commas are dropped, but duplicates are kept, as the next line shows.
  EXPECT_EQ(d::parse_locales("en, de,,fr"), (std::vector<std::string>{"en", "de", "fr"}));
  EXPECT_EQ(d::parse_locales("de, de"), (std::vector<std::string>{"de", "de"}));
  EXPECT_TRUE(d::parse_locales(" , ,, ").empty());
  EXPECT_EQ(d::endpoint_host(" opc.tcp://plc:4840/a/b "), "plc:4840");
  // Text without the scheme comes back unchanged, so a half-typed address can still be shown.
  EXPECT_EQ(d::endpoint_host("plc:4840"), "plc:4840");
  // Unicode spaces around a typed value are trimmed as well.
  EXPECT_EQ(d::trim("\xC2\xA0name\xE2\x80\x83"), "name");
}

// Each case edits a fresh valid form and names the complete list of issues expected, so an extra
// message fails as well as a missing one. Issues come in the order of the tabs: the last case
// breaks the locales first, yet expects them last.
TEST(DialogsForm, EveryCheckAndItsMessage) {
  struct Case {
    const char* what;
    std::function<void(d::ConnectionForm&)> edit;
    std::vector<std::pair<FormField, std::string>> expected;
  };
  const std::string whole_minutes = "A whole number of minutes, 1 or more.";
  const std::string whole_seconds = "A whole number of seconds, 1 or more.";
  const std::string whole = "A whole number, 1 or more.";
  // A keep-alive of 10 needs a lifetime of 30, so 29 fails. With 4294967295 the triple would not
  // fit 32 bits; it is capped there, and an equal lifetime passes. The ratio is checked only when
  // both counts read as valid, so a bad keep-alive gives its own message alone. In the same way a
  // longest pause of 0 is reported as an invalid number, not as shorter than the first pause.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, {}},
      {"blank name", [](auto& f) { f.name = "  "; }, {{FormField::Name, "Give the connection a name."}}},
      {"user", [](auto& f) { f.login_kind = 1; f.user = " "; }, {{FormField::User, "Enter the user name."}}},
      {"certificate",
       [](auto& f) { f.login_kind = 2; },
       {{FormField::CertPath, "Enter the path of the certificate file."},
        {FormField::KeyPath, "Enter the path of the private key file."}}},
      {"session", [](auto& f) { f.session_timeout_min = "0"; }, {{FormField::SessionTimeout, whole_minutes}}},
      {"request", [](auto& f) { f.request_timeout_s = ""; }, {{FormField::RequestTimeout, whole_seconds}}},
      {"publishing",
       [](auto& f) { f.publishing_ms = "x"; },
       {{FormField::PublishingInterval, "A whole number of milliseconds, 1 or more."}}},
      {"lifetime below 3x",
       [](auto& f) { f.keep_alive_count = "10"; f.lifetime_count = "29"; },
       {{FormField::LifetimeCount, "At least 3 \xC3\x97 the keep-alive count."}}},
      {"unreadable keep-alive hides the ratio",
       [](auto& f) { f.keep_alive_count = "ten"; f.lifetime_count = "29"; },
       {{FormField::KeepAliveCount, whole}}},
      {"both counts bad",
       [](auto& f) { f.keep_alive_count = "0"; f.lifetime_count = "0"; },
       {{FormField::KeepAliveCount, whole}, {FormField::LifetimeCount, whole}}},
      {"huge keep-alive caps the product",
       [](auto& f) { f.keep_alive_count = "4294967295"; f.lifetime_count = "4294967295"; },
       {}},
      {"message size",
       [](auto& f) { f.max_message_mb = "257"; },
       {{FormField::MaxMessageSize, "A whole number of megabytes, 1 to 256."}}},
      {"longest pause below first",
       [](auto& f) { f.reconnect_first_s = "5"; f.reconnect_max_s = "4"; },
       {{FormField::ReconnectMax, "At least the first pause."}}},
      {"longest pause of 0",
       [](auto& f) { f.reconnect_first_s = "5"; f.reconnect_max_s = "0"; },
       {{FormField::ReconnectMax, whole_seconds}}},
      {"channel", [](auto& f) { f.channel_lifetime_min = "-"; }, {{FormField::ChannelLifetime, whole_minutes}}},
      {"locales", [](auto& f) { f.locales = " , "; }, {{FormField::Locales, "At least one locale, such as `en`."}}},
      {"sorted by tab",
       [](auto& f) { f.locales = ""; f.login_kind = 1; f.user = ""; f.name = ""; f.url = "x"; },
       {{FormField::Name, "Give the connection a name."},
        {FormField::Url, "Start with opc.tcp://, as in opc.tcp://host:4840/path."},
        {FormField::User, "Enter the user name."},
        {FormField::Locales, "At least one locale, such as `en`."}}},
  };
  for (const auto& c : cases) {
    // A new form for each case, so that no edit carries over into the next.
    auto f = valid_form();
    c.edit(f);
    EXPECT_EQ(issues_of(f), c.expected) << c.what;
  }
  EXPECT_EQ(d::issue_tab(FormField::KeyPath), d::DialogTab::Identity);
  EXPECT_EQ(d::issue_tab(FormField::Locales), d::DialogTab::Advanced);
}

// The first half takes a profile to the form and back, the second converts a form whose texts are
// blank, too large or unreadable. form_to_profile does not validate: it returns a profile for such
// a form too, with the substitutes checked below.
TEST(DialogsForm, ProfileRoundTripAndFallbacks) {
  store::Profile p = store::default_profile();
  p.id = "plc";
  p.name = "PLC";
  p.site = "Line 3";
  p.url = "opc.tcp://plc:4840";
  p.login = store::login::Certificate{"/c.der", "/k.pem"};
  // The form holds whole minutes: 90000 / 60000 gives "1", and going back gives 1 × 60000 = 60000.
  // Opening and saving such a profile therefore drops the half minute.
  p.advanced.session_timeout_ms = 90000;  // 1.5 minutes: shown truncated
  p.locale_ids = {"en", "de"};
  p.last_trusted_thumbprint = "AB:CD";
  p.last_trusted_on = "2026-01-02";
  // Of the two flags the second is set, and it comes out as passphrase_saved for this certificate
  // login.
  const auto f = d::ConnectionForm::from_profile(p, false, true);
  EXPECT_EQ(f.login_kind, 2);
  EXPECT_EQ(f.session_timeout_min, "1");
  EXPECT_EQ(f.request_timeout_s, "10");
  EXPECT_EQ(f.locales, "en, de");
  EXPECT_TRUE(f.passphrase_saved);
  const auto back = d::form_to_profile(f, "plc");
  EXPECT_EQ(back.advanced.session_timeout_ms, 60000u);
  // The form has to carry the trusted thumbprint through unchanged, or editing a connection would
  // lose the trust recorded for it.
  EXPECT_EQ(back.last_trusted_thumbprint, p.last_trusted_thumbprint);
  EXPECT_EQ(back.locale_ids, p.locale_ids);
  EXPECT_EQ(back.login, p.login);

  auto g = d::ConnectionForm::new_connection("Line 4");
  EXPECT_EQ(g.site, "Line 4");
  EXPECT_FALSE(g.editing);
  EXPECT_EQ(g.color, "#4FA25A");
  g.site = "  ";
  // 71583 × 60000 is 4294980000, just over the 32-bit limit of 4294967295, so the result is capped
  // there. 71582 would still fit.
  g.session_timeout_min = "71583";
  // Text that is not a number falls back to the default of 10000 ms.
  g.request_timeout_s = "soon";
  // Zero reads as a number, so it is kept as 0 and no default steps in. Refusing it is left to
  // validate_form, which has to run before a save.
  g.keep_alive_count = "0";
  const auto q = d::form_to_profile(g, "new");
  EXPECT_EQ(q.site, "Unsorted");
  EXPECT_EQ(q.advanced.session_timeout_ms, 4294967295u);
  EXPECT_EQ(q.advanced.request_timeout_ms, 10000u);
  EXPECT_EQ(q.advanced.keep_alive_count, 0u);
}

TEST(DialogsForm, OddColoursAndMissingPasswordsSurviveAnEdit) {
  store::Profile p = store::default_profile();
  p.id = "x";
  // The first colour is the default green in lower case, the second a different value. Both must
  // come back letter for letter, neither changed to upper case nor replaced by another colour.
  for (const char* colour : {"#4fa25a", "#123456"}) {
    p.color = colour;
    const auto f = d::ConnectionForm::from_profile(p, false, false);
    EXPECT_EQ(d::form_to_profile(f, "x").color, colour);
  }
  // The mark that a password is missing survives an edit that leaves the password alone, and goes
  // away as soon as one is typed.
  p.password_missing = true;
  auto f = d::ConnectionForm::from_profile(p, false, false);
  EXPECT_TRUE(d::form_to_profile(f, "x").password_missing);
  f.password = "typed";
  EXPECT_FALSE(d::form_to_profile(f, "x").password_missing);
}
