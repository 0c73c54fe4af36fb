// The metrics file's text.
#include "report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MetricsText, EveryMetricWithHelpTypeAndEscapedLabels) {
  std::vector<ZoneOutcome> zones(2);
  zones[0] = {"a.example", "z1", true, 250, "2026121502", 1.5};
  zones[1] = {"we\"ird\\zone\nname", "z\"2", false, 0, "", 0.25};
  EXPECT_EQ(MetricsText(zones, 1765800000),
            "# HELP brambleway_quillcraft_tool_zone_success Whether the zone's export succeeded "
            "(1) or failed (0).\n"
            "# TYPE brambleway_quillcraft_tool_zone_success gauge\n"
            "brambleway_quillcraft_tool_zone_success{zone=\"a.example\",zone_id=\"z1\"} 1\n"
            "brambleway_quillcraft_tool_zone_success{zone=\"we\\\"ird\\\\zone\\nname\","
            "zone_id=\"z\\\"2\"} 0\n"
            "# HELP brambleway_quillcraft_tool_zone_records Records written to the zone's file.\n"
            "# TYPE brambleway_quillcraft_tool_zone_records gauge\n"
            "brambleway_quillcraft_tool_zone_records{zone=\"a.example\",zone_id=\"z1\"} 250\n"
            "# HELP brambleway_quillcraft_tool_zone_serial SOA serial of the zone's file.\n"
            "# TYPE brambleway_quillcraft_tool_zone_serial gauge\n"
            "brambleway_quillcraft_tool_zone_serial{zone=\"a.example\",zone_id=\"z1\"} 2026121502\n"
            "# HELP brambleway_quillcraft_tool_zone_duration_seconds Seconds that the zone's export "
            "took.\n"
            "# TYPE brambleway_quillcraft_tool_zone_duration_seconds gauge\n"
            "brambleway_quillcraft_tool_zone_duration_seconds{zone=\"a.example\",zone_id=\"z1\"} "
            "1.500000\n"
            "brambleway_quillcraft_tool_zone_duration_seconds{zone=\"we\\\"ird\\\\zone\\nname\","
            "zone_id=\"z\\\"2\"} 0.250000\n"
            "# HELP brambleway_quillcraft_tool_run_timestamp_seconds Unix time at which the run "
            "ended.\n"
            "# TYPE brambleway_quillcraft_tool_run_timestamp_seconds gauge\n"
            "brambleway_quillcraft_tool_run_timestamp_seconds 1765800000\n");
}

}  // namespace
