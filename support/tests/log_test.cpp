/*
 * Checks how a filter string decides the level for a target, and what an event looks like once it
 * reaches a sink. The table cases parse a string and query the result directly, without touching
 * the logger. The later tests install a filter in the logger, whose filter, sinks and stderr
 * switch are shared by the process. Each test that logs therefore sets the filter it needs first,
 * and the one that adds a sink removes it again.
 */
#include <gtest/gtest.h>

#include "lumvar/log.hpp"

namespace log_test {

using lumvar::log::Filter;
using lumvar::log::Level;

namespace {

struct FilterCase {
  const char* filter;
  const char* target;
  Level expected;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

// The parse error is not looked at here, so malformed strings can share the table:
// "info,opc_engine=" yields Warn and not Info, which shows that one bad directive discards the
// whole string, its valid parts included.
TEST_P(FilterTable, LevelForTarget) {
  const auto& c = GetParam();
  auto parsed = Filter::parse(c.filter);
  EXPECT_EQ(parsed.filter.level_for(c.target), c.expected) << c.filter << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Log, FilterTable,
    ::testing::Values(
        FilterCase{"", "opc_engine", Level::Warn},
        FilterCase{"info", "opc_engine::engine::conn", Level::Info},
        FilterCase{"error,opc_engine=debug", "opc_engine::engine::conn", Level::Debug},
        FilterCase{"error,opc_engine=debug", "opc_engine", Level::Debug},
        // a prefix that is not a whole path segment does not match
        FilterCase{"error,opc_engine=debug", "opc_engine_x", Level::Error},
        FilterCase{"error,opc=debug", "opc_engine", Level::Error},
        // longest match wins whatever the order of directives
        FilterCase{"opc_engine::engine=trace,opc_engine=info", "opc_engine::engine::conn", Level::Trace},
        FilterCase{"opc_engine=info,opc_engine::engine=trace", "opc_engine::engine::conn", Level::Trace},
        FilterCase{"opc_engine=info,opc_engine::engine=trace", "opc_engine::sim", Level::Info},
        FilterCase{"tarnwick_core=off", "tarnwick_core::comms", Level::Off},
        FilterCase{" debug , tarnwick_types::encoding = trace ", "tarnwick_types::encoding", Level::Trace},
        FilterCase{"WARN", "x", Level::Warn},
        // malformed strings fall back to the default filter
        FilterCase{"loud", "opc_engine", Level::Warn},
        FilterCase{"info,opc_engine=", "opc_engine", Level::Warn},
        FilterCase{"info,=debug", "opc_engine", Level::Warn},
        FilterCase{"info,debug", "opc_engine", Level::Warn},
        FilterCase{"info,opc engine=debug", "opc_engine", Level::Warn}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return "case" + std::to_string(info.index); });

TEST(Log, MalformedFilterIsReported) {
  EXPECT_FALSE(Filter::parse("info,opc_engine=debug").error);
  auto bad = Filter::parse("info,opc_engine=loud");
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->find("opc_engine=loud"), std::string::npos);
}

// The maximum spans the default and the directives: "warn,a=trace" gives Trace although targets
// other than a stay at Warn.
TEST(Log, MaxLevelCoversDirectives) {
  EXPECT_EQ(Filter::parse("warn,a=trace").filter.max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("info").filter.max_level(), Level::Info);
}

TEST(Log, SecretFieldsNeverReachSinks) {
  std::vector<std::string> lines;
  lumvar::log::set_filter(Filter::parse("info").filter);
  lumvar::log::set_stderr_enabled(false);
  // The sink holds a reference to the local vector, so it must be removed before the test returns.
  // Each line arrives as a view and is copied into a string to outlast the callback.
  int id = lumvar::log::add_sink([&](const lumvar::log::Event&, std::string_view line) { lines.emplace_back(line); });
  LUMVAR_INFO("opc_engine::engine::conn", "connected", lumvar::log::field("conn", "conn-1"),
              lumvar::log::secret("password", std::string("hunter2")), lumvar::log::field("note", "two words"));
  lumvar::log::remove_sink(id);
  lumvar::log::set_stderr_enabled(true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  // Searching for a part of the line leaves whatever precedes the level open. Only the value
  // containing a space is quoted, and the secret keeps its key while its value is replaced.
  EXPECT_NE(lines[0].find("INFO opc_engine::engine::conn: connected conn=conn-1 password=<redacted> note=\"two words\""),
            std::string::npos)
      << lines[0];
}

// The counter rises only if the field's argument is evaluated. Debug lies below the installed warn
// level, so the macro has to test the level before it touches its arguments.
TEST(Log, FilteredEventsEvaluateNoFields) {
  lumvar::log::set_filter(Filter::parse("warn").filter);
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  LUMVAR_DEBUG("opc_engine", "hidden", lumvar::log::field("x", costly()));
  EXPECT_EQ(evaluated, 0);
}

}  // namespace

}  // namespace log_test
