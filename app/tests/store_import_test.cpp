/*
 * Writes small export files to disk and checks what importing them yields: the accepted profiles,
 * or one line of text naming the reason. The first test goes through import_connections_job, which
 * sends its result over a Reply and asks for a repaint; the second calls import_connections
 * directly.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "lumvar/app/store/import.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::store::store_import_test {
namespace {

TEST(StoreImport, ResultsOfTheImport) {
  struct Case {
    std::string text;
    std::string outcome;  // ids joined by ",", or the failure text
  };
  // Syntax errors name a line and column, type errors do not. In the case with version 2 the
  // wrongly typed id is reported, so types are checked before the version. When "format" is
  // repeated the last one counts. Profiles with a missing or empty id are dropped without an
  // error, and the rest keep their order: "b,a".
  const Case cases[] = {
      {"", "not a connections file: EOF while parsing a value at line 1 column 0"},
      {"{} {}", "not a connections file: trailing characters at line 1 column 4"},
      {"[]", "not an OPC Lumvar connections file"},
      {R"({"format": "OPC-LUMVAR-CONNECTIONS"})", "not an OPC Lumvar connections file"},
      {R"({"format": "other", "format": "opc-lumvar-connections"})", ""},
      {R"({"format": "opc-lumvar-connections"})", ""},
      {R"({"format": "opc-lumvar-connections", "version": -1})",
       "not a connections file: invalid value: integer `-1`, expected u32"},
      {R"({"format": "opc-lumvar-connections", "version": 1.5})",
       "not a connections file: invalid type: floating point `1.5`, expected u32"},
      {R"({"format": "opc-lumvar-connections", "version": 2, "profiles": [{"id": 1}]})",
       "not a connections file: invalid type: integer `1`, expected a string"},
      {R"({"format": "opc-lumvar-connections", "sites": [1]})",
       "not a connections file: invalid type: integer `1`, expected a string"},
      {R"({"format": "opc-lumvar-connections", "profiles": [{"id": "b"}, {"name": "x"}, {"id": ""}, {"id": "a"}]})",
       "b,a"},
      {R"({"format": "opc-lumvar-connections", "profiles": [{"id": "a", "name": "1", "name": "2"}]})", "a"},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    std::ofstream(dir / "export.json", std::ios::binary) << c.text;
    Reply<ImportResult> reply;
    int repaints = 0;
    // The job runs on this thread, so the count and the reply are complete when it returns. One
    // repaint is expected after a failure too, or the error would not be shown.
    import_connections_job(dir / "export.json", reply.sender(), [&] { ++repaints; });
    EXPECT_EQ(repaints, 1);
    auto result = reply.try_take();
    // Two layers: the outer one says whether a reply was sent, the inner one whether the import
    // worked.
    ASSERT_TRUE(result);
    std::string outcome;
    if (*result) {
      for (const auto& p : **result) outcome += (outcome.empty() ? "" : ",") + p.id;
    } else {
      outcome = result->error();
    }
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
  // An unreadable file gives the system's own text, without the "not a connections file" prefix.
  auto missing = import_connections("/nonexistent/export.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(StoreImport, DuplicateKeysKeepTheLast) {
  testing::TempFolder dir;
  // The profile reader refuses a repeated key when it reads text directly, so this shows that an
  // import takes the lenient route.
  std::ofstream(dir / "e.json") << R"({"format": "opc-lumvar-connections", "profiles": [{"id": "a", "name": "1", "name": "2"}]})";
  auto result = import_connections(dir / "e.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->front().name, "2");
}

}  // namespace
}  // namespace lumvar::app::store::store_import_test
