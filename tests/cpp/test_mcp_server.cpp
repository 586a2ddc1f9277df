// The tool server: request handling line by line, the tools' results and messages, and whole
// sessions over pipes (framing, line limit, flood, end of input with work queued).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/mcp_server.h"
#include "server/siphash.h"
#include "server/tools.h"

namespace sylvix::server {
namespace {

using nlohmann::json;

json respond(const std::string& line) {
  auto out = handle_request_line(line);
  EXPECT_TRUE(out.has_value()) << line;
  return out ? json::parse(*out) : json();
}

std::string call_line(const std::string& tool, const json& args, int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

// The tool's result object, parsed back from the text content.
json tool_value(const std::string& tool, const json& args) {
  json r = respond(call_line(tool, args));
  EXPECT_TRUE(r.contains("result")) << r.dump();
  if (!r.contains("result")) return {};
  return json::parse(r["result"]["content"][0]["text"].get<std::string>());
}

std::pair<int, std::string> tool_error(const std::string& tool, const json& args) {
  json r = respond(call_line(tool, args));
  EXPECT_TRUE(r.contains("error")) << r.dump();
  if (!r.contains("error")) return {0, ""};
  return {r["error"]["code"].get<int>(), r["error"]["message"].get<std::string>()};
}

TEST(McpProtocol, ResponsesAreExactLines) {
  EXPECT_EQ(*handle_request_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(*handle_request_line(R"({"jsonrpc":"2.0","id":"a","method":"bogus"})"),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: bogus"}})");
  EXPECT_EQ(*handle_request_line(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"x":1}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"sylvix-decoder-v3","version":"1.0.0"}}})");
}

TEST(McpProtocol, NotificationsGetNoAnswer) {
  for (const char* line : {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}) {
    EXPECT_FALSE(handle_request_line(line).has_value()) << line;
  }
}

TEST(McpProtocol, IdsOfEveryTypeComeBackUnchanged) {
  for (const char* id : {"0", "18446744073709551615", "-5", "1.5", "\"x\"", "\"\"", "true", "false", "[1,{\"a\":2}]",
                         "{\"k\":[]}"}) {
    const std::string line = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
    EXPECT_EQ(*handle_request_line(line), std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
}

TEST(McpProtocol, MalformedRequestsAreParseErrorsWithNullId) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_in_params = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep + "}";
  for (const std::string& line :
       {std::string("not json"), std::string("[1,2]"), std::string("42"), std::string(R"({"id":1,"method":"ping"})"),
        std::string(R"({"jsonrpc":"2.0","id":1})"), std::string(R"({"jsonrpc":2,"id":1,"method":"ping"})"),
        std::string(R"({"jsonrpc":"2.0","id":1,"method":5})"),
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2})"), std::string(R"({"jsonrpc":"2.0",)"),
        deep, deep_in_params, std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}")}) {
    json r = respond(line);
    EXPECT_TRUE(r["id"].is_null());
    EXPECT_EQ(r["error"]["code"], -32700) << line.substr(0, 80);
    EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  }
  // The reader's own description names line and column.
  EXPECT_NE(respond("{oops")["error"]["message"].get<std::string>().find("line 1, column"), std::string::npos);
}

TEST(McpProtocol, NumbersThatOverflow) {
  // An integer too large for 64 bits reads as a double, so the reader treats it as absent; a
  // double beyond its range is refused by the JSON reader.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"batch_decode_blossom",)"
                           R"("arguments":{"check_to_qubits":[[0,1]],"syndromes_flat":[1],"batch_size":)";
  json r = respond(call + "99999999999999999999999}}}");
  EXPECT_EQ(r["error"], json({{"code", -32602}, {"message", "batch_decode_blossom: missing batch_size"}}));
  r = respond(call + "1e400}}}");
  EXPECT_EQ(r["error"]["code"], -32700);
  EXPECT_TRUE(respond(R"({"jsonrpc":"2.0","id":99999999999999999999999,"method":"ping"})").contains("result"));
}

TEST(McpProtocol, InvalidUtf8IsReplacedBeforeParsing) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
  json r = respond(decode_utf8_lossy("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\xff\"}"));
  EXPECT_EQ(r["error"]["message"], "Method not found: x\xEF\xBF\xBD");
}

TEST(McpTools, ListHasThirteenToolsInOrder) {
  json r = respond(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const json& tools = r["result"]["tools"];
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"decode_syndrome", "batch_decode", "decode_hyperedge",
                                             "decode_syndrome_blossom", "batch_decode_blossom",
                                             "decode_syndrome_cascade", "benchmark_decoder", "run_ler_benchmark",
                                             "get_decoder_info", "get_backend_health", "clear_decoder_cache",
                                             "get_server_env", "recommend_decoder"}));
  EXPECT_EQ(tools[1]["inputSchema"]["required"], json({"check_to_qubits", "syndromes_flat", "batch_size"}));
  EXPECT_FALSE(tools[1]["inputSchema"]["properties"].contains("batch_size"));
  EXPECT_EQ(tools[7]["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["check_to_qubits"],
            json::parse(R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})"));
}

TEST(McpTools, UnknownToolIsMethodNotFound) {
  EXPECT_EQ(tool_error("nope", json::object()), std::make_pair(-32601, std::string("Unknown tool: nope")));
  json r = respond(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":5})");
  EXPECT_EQ(r["error"]["message"], "Unknown tool: ");
}

TEST(McpTools, ReaderMessages) {
  const json two = {{0, 1}, {1, 2}};
  const json hyper = {{0, 1}, {0, 2}, {0, 3}};
  struct Case {
    const char* tool;
    json args;
    const char* message;
  };
  const Case cases[] = {
      {"decode_syndrome", json::object(), "decode_syndrome: missing check_to_qubits"},
      {"decode_syndrome", {{"check_to_qubits", {{0, -1}}}}, "decode_syndrome: missing check_to_qubits"},
      {"decode_syndrome", {{"check_to_qubits", {{0, 4294967296ull}}}}, "decode_syndrome: missing check_to_qubits"},
      {"decode_syndrome", {{"check_to_qubits", two}}, "decode_syndrome: missing or invalid syndrome"},
      {"decode_syndrome", {{"check_to_qubits", two}, {"syndrome", {0, 256}}}, "decode_syndrome: missing or invalid syndrome"},
      {"decode_syndrome", {{"check_to_qubits", two}, {"syndrome", {0}}}, "Invalid params: syndrome length 1 != n_checks 2"},
      {"decode_syndrome", {{"check_to_qubits", two}, {"syndrome", {0, 2}}},
       "Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 decode_syndrome: found value 2"},
      {"decode_syndrome", {{"check_to_qubits", two}, {"n_qubits", 1000001}, {"syndrome", {0, 0}}},
       "decode_syndrome: n_qubits too large (1000001 > 1000000)"},
      {"decode_syndrome", {{"check_to_qubits", two}, {"syndrome", {0, 0}}, {"decoder_type", "  "}},
       "Invalid params: decoder_type cannot be empty"},
      {"decode_syndrome", {{"check_to_qubits", two}, {"syndrome", {0, 0}}, {"decoder_type", "union-find"}},
       "Invalid params: Unknown decoder_type 'union-find'. Valid: [\"unionfind\", \"fastunionfind\", \"blossom\", "
       "\"sparseblossom\", \"bposd\", \"cascade\", \"hybrid\", \"lookuptable\", \"slidingwindow\", \"streaming\", "
       "\"auto\", \"batchdecoder\", \"cpubatchdecoder\", \"cudabatchdecoder\", \"openclbatchdecoder\", "
       "\"neuralpredecoder\", \"gnnpredecoder\", \"beliefmatching\"]"},
      {"decode_syndrome", {{"check_to_qubits", two}, {"syndrome", {0, 0}}, {"decoder_type", "bposd"}, {"bp_method", "x"}},
       "Invalid params: Unknown bp_method 'x'. Valid: [\"exact\", \"min_sum\"]"},
      {"decode_syndrome", {{"check_to_qubits", hyper}, {"syndrome", {0, 0, 0}}},
       "Invalid params: UnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 checks). Use "
       "Blossom, BeliefMatching, or BPOSD instead."},
      {"decode_syndrome", {{"check_to_qubits", two}, {"syndrome", {0, 0}}, {"decoder_type", "fastunionfind"}, {"is_qldpc", true}},
       "Invalid params: FastUnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 checks). "
       "Use Blossom, BeliefMatching, or BPOSD instead."},
      {"batch_decode", {{"check_to_qubits", two}, {"syndromes_flat", {0, 1, 0}}, {"batch_size", 2}},
       "Invalid params: syndromes_flat length 3 != batch_size 2 * n_checks 2"},
      {"batch_decode", {{"check_to_qubits", two}, {"syndromes_flat", {0, 2}}, {"batch_size", 1}},
       "Invalid params: syndromes_flat must be binary (0/1) \xE2\x80\x94 found value 2"},
      {"batch_decode", {{"check_to_qubits", two}, {"batch_size", 1}}, "Missing or invalid syndromes_flat"},
      {"batch_decode", {{"check_to_qubits", two}, {"syndromes_flat", {0, 0}}}, "batch_decode: missing batch_size"},
      {"batch_decode", {{"check_to_qubits", two}, {"syndromes_flat", {0, 0}}, {"batch_size", 0}},
       "batch_decode: batch_size must be in 1..=1000000"},
      {"batch_decode", {{"check_to_qubits", two}, {"syndromes_flat", {0, 0}}, {"batch_size", 1}, {"decoder_type", "auto"}},
       "batch_decode is not supported for decoder_type 'auto'. Supported batch decoder types are: unionfind, "
       "fastunionfind, blossom, sparseblossom, bposd, beliefmatching, cascade, lookuptable."},
      {"benchmark_decoder", {{"check_to_qubits", two}, {"n_samples", 1000001}},
       "benchmark_decoder: n_samples too large (1000001 > 1000000)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_error(c.tool, c.args), std::make_pair(-32602, std::string(c.message))) << c.args.dump();
  }
}

TEST(McpTools, LimitsAreCheckedBeforeConversion) {
  json many = json::array();
  for (int i = 0; i < 1000001; ++i) many.push_back(json::array());
  EXPECT_EQ(tool_error("decode_syndrome", {{"check_to_qubits", many}}).second,
            "decode_syndrome: too many checks (1000001 > 1000000)");
  json wide = json::array({json(std::vector<int>(5000001, 0)), json(std::vector<int>(5000000, 0))});
  EXPECT_EQ(tool_error("decode_syndrome", {{"check_to_qubits", wide}}).second,
            "decode_syndrome: too many edges (10000001 > 10000000)");
}

TEST(McpTools, SingleDecodeResultAndCache) {
  (void)tool_value("clear_decoder_cache", nullptr);
  const json args = {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 0}}};
  json a = tool_value("decode_syndrome", args);
  EXPECT_EQ(a["decoder_used"], "UnionFind");
  EXPECT_EQ(a["backend_tier"], 4);
  EXPECT_EQ(a["cache_hit"], false);
  EXPECT_EQ(a["faithful"], true);
  EXPECT_EQ(a["n_defects"], 1);
  EXPECT_EQ(a["n_checks"], 2);
  EXPECT_EQ(a["n_qubits"], 3);
  EXPECT_EQ(a["correction"], json({1, 0, 0}));
  EXPECT_EQ(a["correction_weight"], 1);
  json noisy = args;
  noisy["noise_rate"] = 0.2;
  EXPECT_EQ(tool_value("decode_syndrome", noisy)["cache_hit"], true);
  json spaced = args;
  spaced["decoder_type"] = " Blossom ";
  EXPECT_EQ(tool_value("decode_syndrome", spaced)["decoder_used"], "Blossom");
  json cleared = tool_value("clear_decoder_cache", nullptr);
  EXPECT_EQ(cleared, json({{"cleared", true}, {"entries_cleared", 2}, {"message", "Decoder factory cache successfully cleared."}}));
  EXPECT_EQ(tool_value("clear_decoder_cache", nullptr)["entries_cleared"], 0);
  EXPECT_EQ(tool_value("decode_syndrome", args)["cache_hit"], false);
}

TEST(McpTools, CacheEvictsTheOldestOf64) {
  (void)tool_value("clear_decoder_cache", nullptr);
  auto args = [](int d) {
    return json{{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 0}}, {"distance", 100 + d}};
  };
  for (int d = 0; d < 65; ++d) EXPECT_EQ(tool_value("decode_syndrome", args(d))["cache_hit"], false);
  EXPECT_EQ(tool_value("decode_syndrome", args(64))["cache_hit"], true);
  EXPECT_EQ(tool_value("decode_syndrome", args(0))["cache_hit"], false);
}

TEST(McpTools, EveryDecoderNameDecodes) {
  const json code = {{0, 1}, {1, 2}, {2, 3}};
  for (const char* name : {"unionfind", "fastunionfind", "blossom", "sparseblossom", "bposd", "cascade", "hybrid",
                           "lookuptable", "slidingwindow", "streaming", "auto", "batchdecoder", "cpubatchdecoder",
                           "cudabatchdecoder", "openclbatchdecoder", "neuralpredecoder", "gnnpredecoder",
                           "beliefmatching"}) {
    json v = tool_value("decode_syndrome", {{"check_to_qubits", code}, {"syndrome", {1, 0, 1}}, {"decoder_type", name}});
    EXPECT_EQ(v["faithful"], true) << name << v.dump();
    if (std::string(name) == "streaming" || std::string(name) == "slidingwindow") {
      EXPECT_EQ(v["cache_hit"], false);
      EXPECT_EQ(v["backend_tier"], 5);
    }
  }
  json hyper = tool_value("decode_hyperedge", {{"check_to_qubits", {{0, 1}, {0, 2}, {0, 3}}}, {"syndrome", {1, 1, 1}}});
  EXPECT_EQ(hyper["decoder_used"], "BPOSD");
  EXPECT_EQ(hyper["backend_tier"], 1);
  EXPECT_EQ(hyper["faithful"], true);
}

TEST(McpTools, BlossomCascadeAndBatchTools) {
  const json code = {{0, 1}, {1, 2}};
  json b = tool_value("decode_syndrome_blossom", {{"check_to_qubits", code}, {"syndrome", {1, 1}}});
  EXPECT_EQ(b["decoder_used"], "Blossom");
  EXPECT_EQ(b["correction"], json({0, 1, 0}));
  json c = tool_value("decode_syndrome_cascade", {{"check_to_qubits", code}, {"syndrome", {1, 1}}});
  EXPECT_EQ(c["decoder_used"], "HybridCascade");
  EXPECT_EQ(c["backend_tier"], 3);
  EXPECT_EQ(c["prefilter_hits"].get<int>() + c["escalations"].get<int>(), 1);
  json batch = tool_value("batch_decode", {{"check_to_qubits", code}, {"syndromes_flat", {1, 1, 0, 0}}, {"batch_size", 2},
                                           {"decoder_type", "fastunionfind"}});
  EXPECT_EQ(batch["decoder_used"], "BatchDecoder");
  EXPECT_EQ(batch["corrections_flat"], json({0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(batch["n_defects_total"], 2);
  EXPECT_EQ(batch["faithful"], true);
  json bb = tool_value("batch_decode_blossom", {{"check_to_qubits", code}, {"syndromes_flat", {2, 0}}, {"batch_size", 1}});
  EXPECT_FALSE(bb.contains("n_defects_total"));
  EXPECT_EQ(bb["decoder_used"], "Blossom");
}

TEST(McpTools, ServiceTools) {
  json rec = tool_value("recommend_decoder", nullptr);
  EXPECT_EQ(rec, json({{"code_family", "surface"}, {"distance", 5}, {"priority", "accuracy"},
                       {"recommended_decoder", "Blossom"},
                       {"reason", "Graphlike code optimized for selected distance and priority"}}));
  EXPECT_EQ(tool_value("recommend_decoder", {{"code_family", "QLDPC-bicycle"}})["recommended_decoder"], "BPOSD");
  EXPECT_EQ(tool_value("recommend_decoder", {{"priority", "Latency"}})["recommended_decoder"], "Blossom");
  EXPECT_EQ(tool_value("recommend_decoder", {{"priority", "speed"}})["recommended_decoder"], "FastUnionFind");
  EXPECT_EQ(tool_value("recommend_decoder", {{"distance", 6}})["recommended_decoder"], "SparseBlossom");
  json info = tool_value("get_decoder_info", nullptr);
  EXPECT_EQ(info["decoder_types"].size(), 13u);
  EXPECT_EQ(info["capabilities"].size(), 10u);
  json health = tool_value("get_backend_health", nullptr);
  EXPECT_EQ(health["active_tier"], 6);
  EXPECT_EQ(health["tiers"].size(), 7u);
  json bench = tool_value("benchmark_decoder", {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"n_samples", 0},
                                                {"decoder_type", "unionfind"}, {"phys_error", 2}});
  EXPECT_NE(bench.dump().find("FastUnionFind"), std::string::npos);
}

TEST(McpTools, SipHash13MatchesAnIndependentImplementation) {
  // Values from CPython's bytes hash (SipHash-1-3) with hash randomisation off (zero key).
  EXPECT_EQ(siphash13(0, 0, "a"), 4644417185603328019ull);
  EXPECT_EQ(siphash13(0, 0, "abc"), 13851880170939887858ull);
  EXPECT_EQ(siphash13(0, 0, "abcdefgh"), 4574395652268504554ull);
  EXPECT_EQ(siphash13(0, 0, "0123456789abcdef0"), 17814194274854507048ull);
}

// ---- whole sessions over pipes --------------------------------------------------------------

// Feeds `input` to a server on pipes, closes its input, and returns every output line.
std::vector<std::string> session(const std::string& input, size_t workers = 2) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread server([&] { run_mcp_server({in[0], out[1], 2, workers, false}); });
  std::string output;
  std::thread collector([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  });
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in[1]);
  server.join();
  close(out[1]);
  collector.join();
  close(in[0]);
  close(out[0]);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(output.substr(start, nl - start));
  }
  EXPECT_EQ(start, output.size()) << "output ends inside a line";
  return lines;
}

std::string ping(const json& id) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump(); }

// A ping padded with spaces to exactly `bytes` bytes before its newline.
std::string padded_ping(int id, size_t bytes) {
  std::string line = ping(id);
  line.insert(line.size() - 1, bytes - line.size(), ' ');
  return line;
}

TEST(ServerSession, LineLimitCountsTheNewline) {
  const std::string too_long = padded_ping(1, kMaxLineBytes) + "\n";
  const std::string fits = padded_ping(2, kMaxLineBytes - 1) + "\n";
  auto lines = session(too_long + fits + "\n   \n" + ping(3) + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request exceeds max_content_length (10485760 bytes)"}})j");
  std::multiset<std::string> rest(lines.begin() + 1, lines.end());
  EXPECT_EQ(rest, (std::multiset<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{}})", R"({"jsonrpc":"2.0","id":3,"result":{}})"}));
}

TEST(ServerSession, LastLineWithoutNewlineIsServed) {
  auto lines = session(ping(1) + "\n" + ping(2));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(session("\n\n  \n").empty());
}

TEST(ServerSession, FloodIsAnsweredOnceEachWithResultOrBusy) {
  const int n = 3000;
  std::string input;
  for (int i = 0; i < n; ++i) input += ping(i) + "\n";
  auto lines = session(input, 2);
  ASSERT_EQ(lines.size(), static_cast<size_t>(n));
  std::set<int> answered;
  size_t busy = 0;
  for (const std::string& l : lines) {
    json r = json::parse(l);
    if (r.contains("error")) {
      EXPECT_EQ(r, json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Server is busy; request queue is full"}})"));
      ++busy;
    } else {
      EXPECT_TRUE(answered.insert(r["id"].get<int>()).second) << "answered twice: " << l;
    }
  }
  EXPECT_EQ(answered.size() + busy, static_cast<size_t>(n));
}

TEST(ServerSession, EndOfInputWithWorkQueuedAnswersEveryAcceptedRequest) {
  // Decodes keep both workers busy while the input ends; queued requests are still served.
  std::string input;
  const json args = {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 1}}};
  for (int i = 0; i < 4; ++i) input += call_line("decode_syndrome_blossom", args, i) + "\n";
  auto lines = session(input, 4);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& l : lines) EXPECT_TRUE(json::parse(l).contains("result")) << l;
}

}  // namespace
}  // namespace sylvix::server
