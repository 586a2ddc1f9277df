// The tool dispatcher behind "tools/call" and the tool list behind "tools/list".
// Tools return a JSON value or an error text; the protocol layer turns texts into error responses.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sylvix::server {

using Json = nlohmann::json;  // std::map objects: keys come out in ascending byte order

inline constexpr const char* kMsgUnknownTool = "Unknown tool: {}";

// The thirteen tool descriptions, in the published order.
Json tool_list();

// Runs one tool. The error of a failed call carries the text to report.
core::Result<Json> call_tool(std::string_view name, const Json& arguments);

// The backend warm-up: fills the health record. Runs on a thread of its own at server start.
void warm_up_backends();

// Seams for the tests, process-wide; the server never sets them.
struct ToolTestHooks {
  std::chrono::nanoseconds budget_second = std::chrono::seconds(1);  // the wait for one budget second
  void (*before_decode)() = nullptr;  // runs on the helper, under the entry lock, before each timed decode
  core::Result<std::string> (*ler_report)() = nullptr;  // stands in for the logical-error-rate run
};
void set_tool_test_hooks(const ToolTestHooks& hooks);

}  // namespace sylvix::server
