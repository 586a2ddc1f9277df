// The tool server: request handling line by line, the tools' results and messages, and whole
// sessions over pipes (framing, line limit, flood, end of input with work queued).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/helper_pool.h"
#include "server/mcp_server.h"
#include "server/siphash.h"
#include "server/tools.h"

namespace sylvix::server {
namespace {

using nlohmann::json;

// Sends one line through the server's request handler and parses the reply. A line that gets no
// reply, such as a notification, records a test failure and returns null JSON, so the caller's
// later checks fail instead of parsing nothing.
json respond(const std::string& line) {
  auto out = handle_request_line(line);
  EXPECT_TRUE(out.has_value()) << line;
  return out ? json::parse(*out) : json();
}

// Builds a tools/call request as one compact JSON line, which is the form a session reads. The id
// defaults to 1 because most callers never look at it.
std::string call_line(const std::string& tool, const json& args, int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

// The tool's result object, parsed back from the text content.
json tool_value(const std::string& tool, const json& args) {
  // A tool's result is itself JSON text stored in the first content entry. Parsing it back lets
  // tests compare fields instead of exact strings.
  json r = respond(call_line(tool, args));
  EXPECT_TRUE(r.contains("result")) << r.dump();
  // An error reply gives an empty value here, so the caller's field checks fail quietly rather
  // than throwing on a missing path.
  if (!r.contains("result")) return {};
  return json::parse(r["result"]["content"][0]["text"].get<std::string>());
}

// Returns the error code and message as a pair so one comparison covers both. A reply without an
// error gives {0, ""}, which matches no expected pair.
std::pair<int, std::string> tool_error(const std::string& tool, const json& args) {
  json r = respond(call_line(tool, args));
  EXPECT_TRUE(r.contains("error")) << r.dump();
  if (!r.contains("error")) return {0, ""};
  return {r["error"]["code"].get<int>(), r["error"]["message"].get<std::string>()};
}

// These are exact string comparisons, so they pin the field order (jsonrpc, id, result or error)
// and the compact spacing. The initialize result shows its keys in alphabetical order, and the
// params it is given do not change its answer.
TEST(McpProtocol, ResponsesAreExactLines) {
  EXPECT_EQ(*handle_request_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(*handle_request_line(R"({"jsonrpc":"2.0","id":"a","method":"bogus"})"),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: bogus"}})");
  EXPECT_EQ(*handle_request_line(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"x":1}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"sylvix-decoder-v3","version":"1.0.0"}}})");
}

// No reply comes for a request without an id or with a null id. None comes for
// notifications/initialized either, even when it carries a numeric id.
TEST(McpProtocol, NotificationsGetNoAnswer) {
  for (const char* line : {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}) {
    EXPECT_FALSE(handle_request_line(line).has_value()) << line;
  }
}

// Each id literal is spliced into the request as raw text and must come back byte for byte. The
// list covers the largest 64-bit unsigned value, a negative number, a fraction, an empty string,
// booleans and nested containers.
TEST(McpProtocol, IdsOfEveryTypeComeBackUnchanged) {
  for (const char* id : {"0", "18446744073709551615", "-5", "1.5", "\"x\"", "\"\"", "true", "false", "[1,{\"a\":2}]",
                         "{\"k\":[]}"}) {
    const std::string line = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
    EXPECT_EQ(*handle_request_line(line), std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
}

TEST(McpProtocol, MalformedRequestsAreParseErrorsWithNullId) {
  // One hundred thousand nested brackets, alone or inside params, must give a parse error, not
  // exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_in_params = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep + "}";
  // The list also holds inputs that are valid JSON but not valid requests: a bare array or number,
  // a missing or non-string jsonrpc, a missing or non-string method, and a duplicated id key. All
  // of them report -32700 with a null id, even when an id could be read.
  for (const std::string& line :
       {std::string("not json"), std::string("[1,2]"), std::string("42"), std::string(R"({"id":1,"method":"ping"})"),
        std::string(R"({"jsonrpc":"2.0","id":1})"), std::string(R"({"jsonrpc":2,"id":1,"method":"ping"})"),
        std::string(R"({"jsonrpc":"2.0","id":1,"method":5})"),
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2})"), std::string(R"({"jsonrpc":"2.0",)"),
        deep, deep_in_params, std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}")}) {
    json r = respond(line);
    EXPECT_TRUE(r["id"].is_null());
    EXPECT_EQ(r["error"]["code"], -32700) << line.substr(0, 80);
    // rfind with start 0 only matches at the beginning, so this checks that the message starts
    // with the prefix.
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
  // A 23-digit batch_size does not fit in 64 bits, so the argument reader treats it as absent
  // rather than too large.
  json r = respond(call + "99999999999999999999999}}}");
  EXPECT_EQ(r["error"], json({{"code", -32602}, {"message", "batch_decode_blossom: missing batch_size"}}));
  // 1e400 overflows a double, so the whole line fails to parse and never reaches the tool.
  r = respond(call + "1e400}}}");
  EXPECT_EQ(r["error"]["code"], -32700);
  // The same oversized integer is accepted as an id, because ids are echoed, not read as integers.
  EXPECT_TRUE(respond(R"({"jsonrpc":"2.0","id":99999999999999999999999,"method":"ping"})").contains("result"));
}

TEST(McpProtocol, InvalidUtf8IsReplacedBeforeParsing) {
  // Each pair is raw input and the expected lossy output. The cases mix valid multibyte
  // characters, truncated and overlong sequences, a surrogate, and invalid bytes after ASCII runs
  // of different lengths.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"01234567", "01234567"},
      {"0123456789abcdef\xff", "0123456789abcdef\xEF\xBF\xBD"},  // past whole ASCII words
      {"012345678\xE2\x82\xACx\xE2", "012345678\xE2\x82\xACx\xEF\xBF\xBD"},
  };
  // Structured bindings unpack each pair. Invalid bytes must become replacement characters while
  // valid sequences pass through unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
  // The bad byte is replaced before JSON parsing, so the line parses and the method name, with its
  // replacement character, comes back in the not-found message.
  json r = respond(decode_utf8_lossy("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\xff\"}"));
  EXPECT_EQ(r["error"]["message"], "Method not found: x\xEF\xBF\xBD");
}

// The listed order is part of the contract. Later lines index tools by position, for example
// tools[1] is batch_decode and tools[7] is run_ler_benchmark.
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
  // batch_size is listed as required, but the next line pins that it has no entry under
  // properties.
  EXPECT_EQ(tools[1]["inputSchema"]["required"], json({"check_to_qubits", "syndromes_flat", "batch_size"}));
  EXPECT_FALSE(tools[1]["inputSchema"]["properties"].contains("batch_size"));
  // run_ler_benchmark takes no arguments, so its schema is an object with empty properties.
  EXPECT_EQ(tools[7]["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
  // check_to_qubits is a list of checks, each a list of integer qubit indices.
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["check_to_qubits"],
            json::parse(R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})"));
}

// An unknown tool name reports -32601, the same code as an unknown method, not an invalid-params
// error.
TEST(McpTools, UnknownToolIsMethodNotFound) {
  EXPECT_EQ(tool_error("nope", json::object()), std::make_pair(-32601, std::string("Unknown tool: nope")));
  // When params is not an object, the tool name reads as empty and the lookup fails with an empty
  // name in the message.
  json r = respond(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":5})");
  EXPECT_EQ(r["error"]["message"], "Unknown tool: ");
}

// Each case holds the arguments a tool rejects and the exact message. Every rejection uses code
// -32602.
TEST(McpTools, ReaderMessages) {
  // two is a chain of two checks on three qubits. hyper puts qubit 0 in three checks, which
  // graph-based decoders refuse.
  const json two = {{0, 1}, {1, 2}};
  const json hyper = {{0, 1}, {0, 2}, {0, 3}};
  struct Case {
    const char* tool;
    json args;
    const char* message;
  };
  // A negative index or one at 2^32 reads as a missing check_to_qubits, so indices must fit in an
  // unsigned 32-bit value. A syndrome entry of 256 fails the read, while 2 passes the read and
  // then fails the binary check. With n_qubits 3 and index 4000000000, the hyperedge refusal still
  // comes before any width check. The largest index 4294967294 gives width 4294967295. The batch
  // limit counts batch_size times width: 11 times 1000000 is 11000000.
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
      {"decode_syndrome", {{"check_to_qubits", {{0, 4000000000u}, {4000000000u}, {4000000000u}}}, {"n_qubits", 3}, {"syndrome", {0, 0, 0}}},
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
      // Without n_qubits the width comes from the largest index and has the same limit.
      {"decode_syndrome", {{"check_to_qubits", {{0, 4294967294ull}}}, {"syndrome", {0}}},
       "decode_syndrome: n_qubits too large (4294967295 > 1000000)"},
      {"benchmark_decoder", {{"check_to_qubits", {{0, 1000000}}}}, "benchmark_decoder: n_qubits too large (1000001 > 1000000)"},
      // A batch answer lists batch_size full-width corrections, however few checks there are.
      {"batch_decode_blossom", {{"check_to_qubits", {{0, 999999}}}, {"syndromes_flat", std::vector<int>(11, 0)}, {"batch_size", 11}},
       "batch_decode_blossom: batch output too large (11000000 > 10000000)"},
      {"batch_decode", {{"check_to_qubits", {{0, 1}}}, {"n_qubits", 1000000}, {"syndromes_flat", std::vector<int>(11, 0)}, {"batch_size", 11}},
       "batch_decode: batch output too large (11000000 > 10000000)"},
  };
  // The arguments are streamed on failure so a broken case can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(tool_error(c.tool, c.args), std::make_pair(-32602, std::string(c.message))) << c.args.dump();
  }
}

// Counts are checked before each check is read, so one million and one empty checks fail on their
// count.
TEST(McpTools, LimitsAreCheckedBeforeConversion) {
  json many = json::array();
  for (int i = 0; i < 1000001; ++i) many.push_back(json::array());
  EXPECT_EQ(tool_error("decode_syndrome", {{"check_to_qubits", many}}).second,
            "decode_syndrome: too many checks (1000001 > 1000000)");
  // 5000001 plus 5000000 entries make 10000001 edges, one over the limit. The rows are all zeros,
  // so only the total can trigger the error.
  json wide = json::array({json(std::vector<int>(5000001, 0)), json(std::vector<int>(5000000, 0))});
  EXPECT_EQ(tool_error("decode_syndrome", {{"check_to_qubits", wide}}).second,
            "decode_syndrome: too many edges (10000001 > 10000000)");
}

// Server state such as the decoder cache is shared by every test in the process, so the test
// clears it first and expects a miss.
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
  // noise_rate is not part of the cache key, so the same code decoded with a noise rate finds the
  // decoder already built.
  EXPECT_EQ(tool_value("decode_syndrome", noisy)["cache_hit"], true);
  json spaced = args;
  // Spaces are trimmed and case is ignored, so " Blossom " picks Blossom. Being a different
  // decoder, it adds a second cache entry, which is why the clear below reports 2.
  spaced["decoder_type"] = " Blossom ";
  EXPECT_EQ(tool_value("decode_syndrome", spaced)["decoder_used"], "Blossom");
  json cleared = tool_value("clear_decoder_cache", nullptr);
  EXPECT_EQ(cleared, json({{"cleared", true}, {"entries_cleared", 2}, {"message", "Decoder factory cache successfully cleared."}}));
  EXPECT_EQ(tool_value("clear_decoder_cache", nullptr)["entries_cleared"], 0);
  EXPECT_EQ(tool_value("decode_syndrome", args)["cache_hit"], false);
}

// Each distance value gives a separate cache entry, so 65 calls fill the 64 slots and push out
// one.
TEST(McpTools, CacheEvictsTheOldestOf64) {
  (void)tool_value("clear_decoder_cache", nullptr);
  auto args = [](int d) {
    return json{{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 0}}, {"distance", 100 + d}};
  };
  // d from 0 to 64 is 65 distinct keys. The last insertion evicts distance 100, the oldest.
  for (int d = 0; d < 65; ++d) EXPECT_EQ(tool_value("decode_syndrome", args(d))["cache_hit"], false);
  // The newest entry is still cached.
  EXPECT_EQ(tool_value("decode_syndrome", args(64))["cache_hit"], true);
  // The oldest one was evicted, so asking for it again misses (and re-inserts it).
  EXPECT_EQ(tool_value("decode_syndrome", args(0))["cache_hit"], false);
}

// All eighteen names from the decoder_type list must decode a small chain faithfully.
TEST(McpTools, EveryDecoderNameDecodes) {
  const json code = {{0, 1}, {1, 2}, {2, 3}};
  for (const char* name : {"unionfind", "fastunionfind", "blossom", "sparseblossom", "bposd", "cascade", "hybrid",
                           "lookuptable", "slidingwindow", "streaming", "auto", "batchdecoder", "cpubatchdecoder",
                           "cudabatchdecoder", "openclbatchdecoder", "neuralpredecoder", "gnnpredecoder",
                           "beliefmatching"}) {
    json v = tool_value("decode_syndrome", {{"check_to_qubits", code}, {"syndrome", {1, 0, 1}}, {"decoder_type", name}});
    EXPECT_EQ(v["faithful"], true) << name << v.dump();
    // streaming and slidingwindow bypass the cache and report tier 5, whatever came before.
    if (std::string(name) == "streaming" || std::string(name) == "slidingwindow") {
      EXPECT_EQ(v["cache_hit"], false);
      EXPECT_EQ(v["backend_tier"], 5);
    }
  }
  // decode_hyperedge accepts the three-check qubit that decode_syndrome refuses, and answers with
  // BPOSD at tier 1.
  json hyper = tool_value("decode_hyperedge", {{"check_to_qubits", {{0, 1}, {0, 2}, {0, 3}}}, {"syndrome", {1, 1, 1}}});
  EXPECT_EQ(hyper["decoder_used"], "BPOSD");
  EXPECT_EQ(hyper["backend_tier"], 1);
  EXPECT_EQ(hyper["faithful"], true);
}

TEST(McpTools, BlossomCascadeAndBatchTools) {
  const json code = {{0, 1}, {1, 2}};
  // With checks {0,1} and {1,2} both firing, flipping qubit 1, the one they share, clears both.
  // That gives correction 0,1,0.
  json b = tool_value("decode_syndrome_blossom", {{"check_to_qubits", code}, {"syndrome", {1, 1}}});
  EXPECT_EQ(b["decoder_used"], "Blossom");
  EXPECT_EQ(b["correction"], json({0, 1, 0}));
  json c = tool_value("decode_syndrome_cascade", {{"check_to_qubits", code}, {"syndrome", {1, 1}}});
  EXPECT_EQ(c["decoder_used"], "HybridCascade");
  EXPECT_EQ(c["backend_tier"], 3);
  // A single decode is counted exactly once, either as a prefilter hit or as an escalation.
  EXPECT_EQ(c["prefilter_hits"].get<int>() + c["escalations"].get<int>(), 1);
  // Two syndromes of two checks each: [1,1] needs qubit 1 and [0,0] needs nothing. The corrections
  // are concatenated, three qubits per shot, and the defect total is 2.
  json batch = tool_value("batch_decode", {{"check_to_qubits", code}, {"syndromes_flat", {1, 1, 0, 0}}, {"batch_size", 2},
                                           {"decoder_type", "fastunionfind"}});
  EXPECT_EQ(batch["decoder_used"], "BatchDecoder");
  EXPECT_EQ(batch["corrections_flat"], json({0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(batch["n_defects_total"], 2);
  EXPECT_EQ(batch["faithful"], true);
  // batch_decode_blossom accepts an entry of 2 that batch_decode rejects, and its result has no
  // n_defects_total field.
  json bb = tool_value("batch_decode_blossom", {{"check_to_qubits", code}, {"syndromes_flat", {2, 0}}, {"batch_size", 1}});
  EXPECT_FALSE(bb.contains("n_defects_total"));
  EXPECT_EQ(bb["decoder_used"], "Blossom");
}

TEST(McpTools, ServiceTools) {
  // With no arguments, every field takes its default: surface code, distance 5, accuracy priority.
  json rec = tool_value("recommend_decoder", nullptr);
  EXPECT_EQ(rec, json({{"code_family", "surface"}, {"distance", 5}, {"priority", "accuracy"},
                       {"recommended_decoder", "Blossom"},
                       {"reason", "Graphlike code optimized for selected distance and priority"}}));
  // A QLDPC family picks BPOSD. Latency priority keeps Blossom, speed picks FastUnionFind, and the
  // even distance 6 picks SparseBlossom.
  EXPECT_EQ(tool_value("recommend_decoder", {{"code_family", "QLDPC-bicycle"}})["recommended_decoder"], "BPOSD");
  EXPECT_EQ(tool_value("recommend_decoder", {{"priority", "Latency"}})["recommended_decoder"], "Blossom");
  EXPECT_EQ(tool_value("recommend_decoder", {{"priority", "speed"}})["recommended_decoder"], "FastUnionFind");
  EXPECT_EQ(tool_value("recommend_decoder", {{"distance", 6}})["recommended_decoder"], "SparseBlossom");
  json info = tool_value("get_decoder_info", nullptr);
  EXPECT_EQ(info["decoder_types"].size(), 13u);
  EXPECT_EQ(info["capabilities"].size(), 10u);
  json health = tool_value("get_backend_health", nullptr);
  // Tier 6 is reported as active, and the tier list has seven entries.
  EXPECT_EQ(health["active_tier"], 6);
  EXPECT_EQ(health["tiers"].size(), 7u);
  // n_samples 0 means no decoding work, and the out-of-range error rate still gives a report.
  // Asking for unionfind yields a report that names FastUnionFind.
  json bench = tool_value("benchmark_decoder", {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"n_samples", 0},
                                                {"decoder_type", "unionfind"}, {"phys_error", 2}});
  EXPECT_NE(bench.dump().find("FastUnionFind"), std::string::npos);
}

TEST(McpTools, SipHash13MatchesAnIndependentImplementation) {
  // Values from CPython's bytes hash (SipHash-1-3) with hash randomisation off (zero key).
  EXPECT_EQ(siphash13(0, 0, "a"), 4644417185603328019ull);
  // The inputs are 1, 3, 8 and 17 bytes long: shorter than a word, exactly one word, and two words
  // plus a tail.
  EXPECT_EQ(siphash13(0, 0, "abc"), 13851880170939887858ull);
  EXPECT_EQ(siphash13(0, 0, "abcdefgh"), 4574395652268504554ull);
  EXPECT_EQ(siphash13(0, 0, "0123456789abcdef0"), 17814194274854507048ull);
}

TEST(McpTools, SipHashStreamEqualsTheHashOfItsBytes) {
  // Values of every width at every offset within a word, against the one-shot hash of the same bytes.
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    // copy is taken before any write, so it has the same key and state and only receives the bytes
    // in one piece at the end.
    SipHash13 h(rng(), rng());
    SipHash13 copy = h;
    std::string bytes;
    const int writes = static_cast<int>(rng() % 40);
    for (int w = 0; w < writes; ++w) {
      const uint64_t v = rng();
      switch (rng() % 4) {
        case 0:
          h.write_u8(static_cast<uint8_t>(v));
          bytes.push_back(static_cast<char>(v));
          break;
        case 1:
          // The expected bytes are appended low byte first, so the typed writes must hash their
          // values as little-endian bytes.
          h.write_u32(static_cast<uint32_t>(v));
          for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
          break;
        case 2:
          h.write_u64(v);
          for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
          break;
        default: {
          // A run of 0 to 10 copies of one character. The zero-length case checks that an empty
          // write leaves the state unchanged.
          const std::string text(v % 11, static_cast<char>(v >> 8));
          h.write(text);
          bytes += text;
        }
      }
    }
    // Feeding all bytes in one call must give the same digest as the mix of typed and partial
    // writes, however they straddle word boundaries.
    copy.write(bytes);
    EXPECT_EQ(h.finish(), copy.finish()) << trial;
  }
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Remembers whether the variable existed and its value, so the destructor can tell "unset" apart
  // from "empty".
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  // Puts back the saved value, or removes the variable if it was unset at construction.
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  // A null value unsets the variable. Any other value, including the empty string, sets it.
  void set(const char* value) {
    if (value) setenv(name_, value, 1);
    else unsetenv(name_);
  }

 private:
  // Not owned. It must outlive this object, which string literals do.
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> saved_;
};

TEST(McpTools, FingerprintCoversTheBlossomEnvironment) {
  // A changed value builds a new decoder; an empty or invalid value counts as unset, so the
  // decoder built without the variable is found again.
  const json args = {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 1}}, {"decoder_type", "blossom"}};
  // hit is the expected cache_hit after the variable is set, measured against a decoder built with
  // the variable unset.
  struct Case {
    const char* var;
    const char* value;
    bool hit;
  };
  // "3.0" and "3.00" both differ from the unset state and build a new decoder. The empty and
  // undecodable values fall back to the unset decoder.
  const Case cases[] = {
      {"SYLVIX_BLOSSOM_K_MULT", "3.0", false},  {"SYLVIX_BLOSSOM_K_MULT", "3.00", false},
      {"SYLVIX_BLOSSOM_K_MULT", "", true},      {"SYLVIX_BLOSSOM_K_MULT", "\xff", true},
      {"SYLVIX_BLOSSOM_INTRA_PAR", "0", false}, {"SYLVIX_BLOSSOM_INTRA_THREADS", "1", false},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each case restores the variable before the next one starts.
    ScopedEnv env(c.var);
    env.set(nullptr);
    (void)tool_value("clear_decoder_cache", nullptr);
    // The cache is empty here, so this builds the decoder for the unset state, the one a hit case
    // should find again.
    EXPECT_EQ(tool_value("decode_syndrome", args)["cache_hit"], false);
    env.set(c.value);
    json v = tool_value("decode_syndrome", args);
    EXPECT_EQ(v["cache_hit"], c.hit) << c.var << "=" << c.value;
    // Every setting must still decode the chain correctly: qubit 1 clears both checks.
    EXPECT_EQ(v["correction"], json({0, 1, 0}));
    // The decoder built for the new value is now cached, so repeating the call hits.
    EXPECT_EQ(tool_value("decode_syndrome", args)["cache_hit"], true) << c.var << "=" << c.value;
    env.set(nullptr);
    // Going back to unset finds the decoder built at the start of the case, so both entries live
    // side by side in the cache.
    EXPECT_EQ(tool_value("decode_syndrome", args)["cache_hit"], true) << c.var;
  }
  (void)tool_value("clear_decoder_cache", nullptr);
}

// Each variable is read fresh at each call. The fallback is what the tool reports when the
// variable is unset or its value is not valid UTF-8.
TEST(McpTools, ServerEnvReportsEachVariableAtEachCall) {
  struct Case {
    const char* var;
    const char* fallback;
  };
  const Case vars[] = {{"SYLVIX_SILENT", "0"}, {"SYLVIX_DEBUG", "0"}, {"SYLVIX_BLOSSOM_K_MULT", "2.0"}};
  for (const Case& c : vars) {
    ScopedEnv env(c.var);
    // Unset and undecodable values report the fallback, while an empty value is reported as empty.
    // A valid multibyte value passes through unchanged.
    const std::pair<const char*, std::string> values[] = {
        {nullptr, c.fallback}, {"1", "1"}, {"", ""}, {"\xff\xfe", c.fallback}, {"caf\xc3\xa9", "caf\xc3\xa9"}};
    for (const auto& [value, reported] : values) {
      env.set(value);
      // The tool ignores its arguments, even an array.
      json v = tool_value("get_server_env", json::array({1, "junk"}));
      EXPECT_EQ(v[c.var], reported) << c.var;
      EXPECT_EQ(v["PKG_VERSION"], "1.0.0");
      // The three variables plus PKG_VERSION: four keys in all.
      EXPECT_EQ(v.size(), 4u);
    }
  }
}

TEST(McpTools, ServiceToolsThatNeverFailIgnoreJunkArguments) {
  // The junk covers non-object arguments, fields of the wrong type, a negative or fractional
  // distance, and a distance too large for an integer.
  const json junk[] = {nullptr, 5, "text", json::array({1, 2}), json::object(),
                       json::parse(R"({"code_family":7,"distance":-1,"priority":["latency"],"extra":{"a":[]}})"),
                       json::parse(R"({"distance":2.5,"code_family":null})"),
                       json::parse(R"({"distance":1e300,"priority":5})")};
  const json defaults = {{"code_family", "surface"}, {"distance", 5}, {"priority", "accuracy"},
                         {"recommended_decoder", "Blossom"},
                         {"reason", "Graphlike code optimized for selected distance and priority"}};
  for (const json& args : junk) {
    // These four tools have no failure path for bad arguments, so every junk value must still give
    // a result.
    for (const char* name : {"get_decoder_info", "get_backend_health", "get_server_env", "clear_decoder_cache"}) {
      json r = respond(call_line(name, args));
      EXPECT_TRUE(r.contains("result")) << name << " " << args.dump();
    }
    // Values of another form read as absent.
    EXPECT_EQ(tool_value("recommend_decoder", args), defaults) << args.dump();
  }
  // The extra and wrongly typed fields leave the decoder info unchanged.
  EXPECT_EQ(tool_value("get_decoder_info", junk[5]), tool_value("get_decoder_info", nullptr));
}

TEST(McpTools, BenchmarkArgumentsAreClampedOrDefaulted) {
  const json code = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  // Adds the fixed five-qubit code and defaults n_samples to 0, so the call only reports the
  // settings it resolved, without decoding.
  auto report = [&](json extra) {
    extra["check_to_qubits"] = code;
    if (!extra.contains("n_samples")) extra["n_samples"] = 0;
    return tool_value("benchmark_decoder", extra);
  };
  // The error rate: clamped to [0, 1]; not a number reads as absent (0.01).
  const std::pair<json, double> rates[] = {{2, 1.0}, {1e308, 1.0}, {-0.5, 0.0}, {0.25, 0.25}, {"0.3", 0.01},
                                           {nullptr, 0.01}};
  for (const auto& [given, stored] : rates) {
    EXPECT_EQ(report({{"phys_error", given}})["phys_error"], stored) << given.dump();
  }
  EXPECT_EQ(report(json::object())["phys_error"], 0.01);
  // The sample count: 0 is accepted; what is not a non-negative integer reads as absent (1000).
  const std::pair<json, int> samples[] = {{0, 0}, {7, 7}, {-1, 1000}, {2.5, 1000}, {"7", 1000}};
  for (const auto& [given, used] : samples) {
    EXPECT_EQ(report({{"n_samples", given}})["n_samples"], used) << given.dump();
  }
  // The seed: absent or invalid is 42, so those runs draw the same syndromes as seed 42.
  auto defects = [&](json seed) {
    // 50 shots at error rate 0.3 give a defect mean that depends on the seed, so equal means mark
    // equal seeds.
    json args = {{"n_samples", 50}, {"phys_error", 0.3}};
    if (!seed.is_null()) args["seed"] = seed;
    return report(args)["n_defects_mean"].get<double>();
  };
  const double at_42 = defects(42);
  EXPECT_EQ(defects(nullptr), at_42);
  EXPECT_EQ(defects(-3), at_42);
  EXPECT_NE(defects(43), at_42);
  // The largest unsigned 64-bit seed is accepted and gives the same draws each time.
  EXPECT_EQ(defects(18446744073709551615ull), defects(18446744073709551615ull));
  // The decoder and the label its report carries.
  const std::pair<const char*, const char*> labels[] = {
      {"unionfind", "FastUnionFind"}, {"fastunionfind", "FastUnionFind"}, {"bposd", "BPOSD"},
      {"beliefmatching", "BPOSD"},   {"cascade", "HybridCascade"},       {"lookuptable", "LookupTable"},
      {"sparseblossom", "SparseBlossom"}, {"auto", "Blossom"},           {" BLOSSOM ", "Blossom"}};
  for (const auto& [name, label] : labels) {
    EXPECT_EQ(report({{"decoder_type", name}})["decoder_type"], label) << name;
  }
  EXPECT_EQ(report(json::object())["decoder_type"], "Blossom");
}

// Stand-ins for the logical-error-rate run, so that its plumbing is checked without the run.
core::Result<std::string> ler_text() { return std::string(R"([{"name":"x","shots":3,"rate":0.5}])"); }
// Cut off mid-object, so parsing the report throws and the JSON library's message reaches the
// client.
core::Result<std::string> ler_garbage() { return std::string("[{\"name\":"); }
// A failed result, whose message must reach the client unchanged.
core::Result<std::string> ler_stopped() { return core::resource_error("benchmark stopped before it finished"); }

TEST(McpTools, LerBenchmarkReturnsItsReportParsed) {
  // The hook replaces the benchmark run, so the test sees only how its report is turned into a
  // reply.
  ToolTestHooks hooks;
  hooks.ler_report = ler_text;
  set_tool_test_hooks(hooks);
  // Arguments are ignored, and the report text comes back parsed as JSON, not as a string.
  EXPECT_EQ(tool_value("run_ler_benchmark", json::array({"ignored"})), json::parse(R"([{"name":"x","shots":3,"rate":0.5}])"));
  hooks.ler_report = ler_garbage;
  set_tool_test_hooks(hooks);
  auto [code, message] = tool_error("run_ler_benchmark", nullptr);
  EXPECT_EQ(code, -32602);
  // The parse failure is reported as invalid params, and its message starts with the library's
  // exception text.
  EXPECT_EQ(message.rfind("[json.exception.parse_error", 0), 0u) << message;
  hooks.ler_report = ler_stopped;
  set_tool_test_hooks(hooks);
  EXPECT_EQ(tool_error("run_ler_benchmark", nullptr), std::make_pair(-32602, std::string("benchmark stopped before it finished")));
  // Empty hooks bring back the real benchmark and default timing for the tests that follow.
  set_tool_test_hooks({});
}

// ---- decode budgets ---------------------------------------------------------------------------

// Timed decodes that the test holds back: the next `holds` decodes park their helper (under
// the entry lock, where a slow decode would be) until the gate opens, and a budget second
// lasts one millisecond, so budgets run out at once without waiting real seconds.
struct Gate {
  // Guards open, and is the mutex that opened waits on.
  std::mutex mutex;
  std::condition_variable opened;
  // Starts open, so decodes pass through until a HeldDecodes closes the gate.
  bool open = true;
  // Counts how many decodes may still park. It goes negative once they are used up.
  std::atomic<int> holds{0};
};

Gate& gate() {
  // A function-local static, shared by every test and by the helper threads that call park_decode.
  static Gate g;
  return g;
}

void park_decode() {
  Gate& g = gate();
  // fetch_sub returns the old value, so with holds at 1 the first decode parks and every later
  // one, seeing 0 or less, runs on.
  if (g.holds.fetch_sub(1) <= 0) return;
  std::unique_lock<std::mutex> lock(g.mutex);
  // The predicate guards against spurious wakeups and against a release that comes before this
  // wait starts.
  g.opened.wait(lock, [&] { return g.open; });
}

class HeldDecodes {
 public:
  // The gate is closed before holds is set, so no decode can see a hold while the gate is still
  // open.
  explicit HeldDecodes(int holds) {
    Gate& g = gate();
    {
      std::lock_guard<std::mutex> lock(g.mutex);
      g.open = false;
    }
    g.holds = holds;
    // With a budget second of one millisecond, a 2-second budget runs out after 2 ms of parking.
    set_budget_second(std::chrono::milliseconds(1));
  }
  ~HeldDecodes() {
    // Opens the gate first, so parked decodes can finish before the wait below.
    release();
    // The released decodes finish on their helpers; the test must not end (and destroy the gate
    // and the decoders' statics) under them.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits at most ten seconds for the helpers to drain, then gives up so a stuck helper cannot
    // hang the test.
    while (helper_threads_busy() > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Clears both hooks only after the helpers are idle, since a running decode may still call
    // them.
    set_tool_test_hooks({});
  }
  // Installs a new hook set. Each call replaces the previous one and keeps park_decode as the
  // before-decode hook.
  void set_budget_second(std::chrono::nanoseconds second) {
    ToolTestHooks hooks;
    hooks.budget_second = second;
    hooks.before_decode = park_decode;
    set_tool_test_hooks(hooks);
  }
  // Can run before the destructor, which calls it again harmlessly, since setting open twice
  // changes nothing.
  void release() {
    Gate& g = gate();
    {
      std::lock_guard<std::mutex> lock(g.mutex);
      g.open = true;
    }
    g.opened.notify_all();
  }
};

std::string budget_message(int seconds) {
  // The number is in budget seconds, which the hooks may have shortened to milliseconds.
  return "Decode exceeded the tier timeout budget of " + std::to_string(seconds) + "s";
}

TEST(McpBudgets, EachDecoderGivesUpAtItsOwnBudget) {
  // With 1000 holds, every timed decode in this test parks until its budget runs out.
  HeldDecodes held(1000);
  const json code = {{0, 1}, {1, 2}, {2, 3}};
  auto args = [&](const char* name) {
    return json{{"check_to_qubits", code}, {"syndrome", {1, 0, 1}}, {"decoder_type", name}};
  };
  // Each decoder type's budget, in budget seconds. sparseblossom and the two untimed decoders are
  // not listed.
  const std::pair<const char*, int> budgets[] = {
      {"unionfind", 2},        {"fastunionfind", 2},      {"blossom", 5},       {"bposd", 10},
      {"beliefmatching", 10},  {"cascade", 5},            {"hybrid", 5},        {"lookuptable", 2},
      {"auto", 10},            {"batchdecoder", 2},       {"cpubatchdecoder", 2}, {"cudabatchdecoder", 2},
      {"openclbatchdecoder", 2}, {"neuralpredecoder", 2}, {"gnnpredecoder", 2}};
  for (const auto& [name, seconds] : budgets) {
    EXPECT_EQ(tool_error("decode_syndrome", args(name)), std::make_pair(-32602, budget_message(seconds))) << name;
  }
  const json plain = {{"check_to_qubits", code}, {"syndrome", {1, 0, 1}}};
  // The dedicated tools have fixed decoders, so their budgets match BPOSD, Blossom and the
  // cascade.
  EXPECT_EQ(tool_error("decode_hyperedge", plain).second, budget_message(10));
  EXPECT_EQ(tool_error("decode_syndrome_blossom", plain).second, budget_message(5));
  EXPECT_EQ(tool_error("decode_syndrome_cascade", plain).second, budget_message(5));
  // The two decoders that run without a budget decode even while every timed decode is held.
  for (const char* name : {"streaming", "slidingwindow"}) {
    EXPECT_EQ(tool_value("decode_syndrome", args(name))["faithful"], true) << name;
  }
}

TEST(McpBudgets, AnOverrunDecodeIsAbandonedAndKeepsItsDecoderUntilItEnds) {
  (void)tool_value("clear_decoder_cache", nullptr);
  const json held_args = {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 0}}};
  const json other_args = {{"check_to_qubits", {{0, 1}, {1, 2}, {2, 3}}}, {"syndrome", {0, 1, 1}}};
  // Only the first decode parks. Later ones run, unless they must wait for a decoder the parked
  // one is using.
  HeldDecodes held(1);
  // A cold cache means UnionFind, with its 2-second budget, so it gives up after 2 ms.
  EXPECT_EQ(tool_error("decode_syndrome", held_args).second, budget_message(2));
  // The held decode still owns its decoder: the same request waits for it inside its own budget.
  EXPECT_EQ(tool_error("decode_syndrome", held_args).second, budget_message(2));
  // Other decoders are not held up by it.
  held.set_budget_second(std::chrono::seconds(1));
  json other = tool_value("decode_syndrome", other_args);
  // Checks {1,2} and {2,3} share qubit 2, so flipping it clears both.
  EXPECT_EQ(other["correction"], json({0, 0, 1, 0}));
  EXPECT_EQ(other["cache_hit"], false);
  // Once the held decode ends, the cached decoder serves the next call.
  held.release();
  // The parked decode is now released and gives back the decoder, so this call finds it in the
  // cache and decodes normally.
  json again = tool_value("decode_syndrome", held_args);
  EXPECT_EQ(again["correction"], json({1, 0, 0}));
  EXPECT_EQ(again["cache_hit"], true);
}

TEST(McpBudgets, HelperThreadsAreReusedAcrossDecodes) {
  const json args = {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 0}}};
  // Polls every 50 µs for up to ten seconds until a helper has gone back to the idle set.
  auto wait_for_idle_helper = [] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (helper_threads_idle() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  (void)tool_value("decode_syndrome", args);
  wait_for_idle_helper();
  // Taken after one decode has started a helper and it has gone idle, so later decodes should
  // reuse it.
  const size_t started = helper_threads_started();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(tool_value("decode_syndrome", args)["correction"], json({1, 0, 0}));
    wait_for_idle_helper();  // the helper goes back to the idle set just after it answers
  }
  // Fifty decodes, each waiting for the helper to go idle again, must not start any new thread.
  EXPECT_EQ(helper_threads_started(), started);
}

// Runs in a process of its own under ctest, so the warm-up has not run before it.
TEST(McpWarmUp, HealthAndTheSparseBudgetBeforeAndAfterTheWarmUp) {
  // The expected health report. Tiers 1 to 3 report probing, while tiers 4 to 6 report a warm-up
  // latency, which is null before the warm-up.
  auto health = [](bool prewarmed, const json& latency) {
    return json{{"status", "healthy"},
                {"prewarmed", prewarmed},
                {"active_tier", 6},
                {"tiers",
                 {{{"tier", 1}, {"name", "CUDA_BPOSD"}, {"available", false}, {"probed", true}},
                  {{"tier", 2}, {"name", "OPENCL_BATCH"}, {"available", false}, {"probed", true}},
                  {{"tier", 3}, {"name", "CPU_POOL_BATCH"}, {"available", true}, {"probed", true}},
                  {{"tier", 4}, {"name", "SPARSE_BLOSSOM"}, {"available", true}, {"warmup_latency_us", latency}},
                  {{"tier", 5}, {"name", "EXACT_BLOSSOM"}, {"available", true}, {"warmup_latency_us", latency}},
                  {{"tier", 6}, {"name", "FAST_UNION_FIND"}, {"available", true}, {"warmup_latency_us", latency}},
                  {{"tier", 7}, {"name", "PURE_PYTHON_FALLBACK"}, {"available", true}}}}};
  };
  // No warm-up has run in this process, so the report says not prewarmed, with null latencies.
  ASSERT_EQ(tool_value("get_backend_health", nullptr), health(false, nullptr));
  const json sparse = {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 0}}, {"decoder_type", "sparseblossom"}};
  HeldDecodes held(1000);
  // Before the warm-up, sparseblossom has a 30-second budget.
  EXPECT_EQ(tool_error("decode_syndrome", sparse).second, budget_message(30));

  warm_up_backends();
  json after = tool_value("get_backend_health", nullptr);
  // Index t is zero-based, so 3 to 5 are tiers 4 to 6. Their measured latencies vary, so each is
  // checked to be a non-negative number and then set to 0 for the comparison.
  for (int t = 3; t <= 5; ++t) {
    json& latency = after["tiers"][t]["warmup_latency_us"];
    EXPECT_TRUE(latency.is_number() && latency.get<double>() >= 0) << latency.dump();
    latency = 0;
  }
  EXPECT_EQ(after, health(true, 0));
  // After the warm-up, the sparse decoder's budget drops to 2 seconds.
  EXPECT_EQ(tool_error("decode_syndrome", sparse).second, budget_message(2));
}

// ---- whole sessions over pipes --------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text) {
  // Every line must end in a newline. A trailing fragment is flagged and left out of the result.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // start only equals the size when the text ends right after a newline.
  EXPECT_EQ(start, text.size()) << "output ends inside a line";
  return lines;
}

void write_everything(int fd, const std::string& data) {
  // Loops over partial writes, which pipes may give for large buffers. It stops on an error or
  // zero-byte write, leaving the rest unsent.
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Reads until end of file, which comes only after every write end of the pipe is closed, or until
// an error.
std::string read_everything(int fd) {
  std::string out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct SessionOutput {
  std::vector<std::string> lines;  // standard output
  std::vector<std::string> errors;  // standard error
};

// A server on pipes, for one whole session. `options` gives everything but the descriptors.
class PipeSession {
 public:
  // The server thread reads requests from in_[0] and writes replies to out_[1] and diagnostics to
  // err_[1]. Standard error is drained by its own thread from the start, so the server never
  // blocks on a full error pipe.
  explicit PipeSession(ServerOptions options) {
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
    EXPECT_EQ(pipe(err_), 0);
    options.in_fd = in_[0];
    options.out_fd = out_[1];
    options.err_fd = err_[1];
    // options is captured by value, so the server keeps its own copy whatever happens to the
    // constructor's argument.
    server_ = std::thread([options] { run_mcp_server(options); });
    errors_ = std::thread([this] { error_text_ = read_everything(err_[0]); });
  }
  ~PipeSession() {
    // finish marks the descriptors it closed as -1. close then fails on those and has no effect.
    for (int fd : {in_[0], in_[1], out_[0], out_[1], err_[0], err_[1]}) close(fd);
  }
  int input() const { return in_[1]; }
  // Ends the input, and returns everything the server writes until it has returned.
  SessionOutput finish(const std::function<void()>& writing_done = [] {}) {
    std::string output;
    std::thread collector([&] { output = read_everything(out_[0]); });
    writing_done();
    // Closing the write end gives the server end of file, which starts its shutdown. The
    // descriptor is marked -1 so the destructor does not close it again.
    close(in_[1]);
    in_[1] = -1;
    // The server's write ends are closed only after it returns, since it writes to them until
    // then.
    server_.join();
    close(out_[1]);
    // Once both write ends are closed, the collector and the error reader reach end of file and
    // can be joined.
    close(err_[1]);
    out_[1] = err_[1] = -1;
    collector.join();
    errors_.join();
    return {split_lines(output), split_lines(error_text_)};
  }

 private:
  // Each pair is from pipe(): index 0 is the read end and index 1 the write end.
  int in_[2], out_[2], err_[2];
  std::thread server_, errors_;
  std::string error_text_;
};

ServerOptions session_options(size_t workers) {
  ServerOptions o;
  o.workers = workers;
  // Sessions skip the backend warm-up, so the pipe tests do not wait for it.
  o.warm_up = false;
  return o;
}

// Feeds `input` to a server on pipes, closes its input, and returns every output line.
std::vector<std::string> session(const std::string& input, size_t workers = 2) {
  // The input goes through its own thread: a large input would fill the pipe while the server
  // waits to write replies that finish has not started reading yet.
  PipeSession s(session_options(workers));
  std::thread writer([&] { write_everything(s.input(), input); });
  return s.finish([&] { writer.join(); }).lines;
}

std::string ping(const json& id) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump(); }

// A ping padded with spaces to exactly `bytes` bytes before its newline.
std::string padded_ping(int id, size_t bytes) {
  // ping builds its line by dumping a JSON object, so the padding below always goes before the
  // final closing brace.
  std::string line = ping(id);
  // Spaces go before the closing brace, so the line stays valid JSON and is exactly `bytes` long.
  line.insert(line.size() - 1, bytes - line.size(), ' ');
  return line;
}

TEST(ServerSession, LineLimitCountsTheNewline) {
  // The limit counts the newline. A body of kMaxLineBytes plus its newline is one byte over, while
  // kMaxLineBytes - 1 plus the newline fits exactly.
  const std::string too_long = padded_ping(1, kMaxLineBytes) + "\n";
  const std::string fits = padded_ping(2, kMaxLineBytes - 1) + "\n";
  // The blank line and the spaces-only line get no reply.
  auto lines = session(too_long + fits + "\n   \n" + ping(3) + "\n");
  // Only the oversized line is checked in place, as the first reply. The other two are compared as
  // a multiset, since workers may finish them in either order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request exceeds max_content_length (10485760 bytes)"}})j");
  std::multiset<std::string> rest(lines.begin() + 1, lines.end());
  EXPECT_EQ(rest, (std::multiset<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{}})", R"({"jsonrpc":"2.0","id":3,"result":{}})"}));
}

TEST(ServerSession, LastLineWithoutNewlineIsServed) {
  // The final ping has no newline but is still served at end of input. Input of only blank lines
  // gives no output.
  auto lines = session(ping(1) + "\n" + ping(2));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(session("\n\n  \n").empty());
}

std::string pings(int n) {
  std::string input;
  for (int i = 0; i < n; ++i) input += ping(i) + "\n";
  return input;
}

// The busy reply has a null id, so it cannot say which request it refused. The check below counts
// these replies instead of matching ids.
const char* const kBusyLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Server is busy; request queue is full"}})";

// Every one of `n` pings is answered exactly once: with its result, or with the busy error.
void expect_each_ping_answered_once(const std::vector<std::string>& lines, int n) {
  // Exactly n lines: no request may go unanswered or get two replies.
  ASSERT_EQ(lines.size(), static_cast<size_t>(n));
  std::set<int> answered;
  size_t busy = 0;
  for (const std::string& l : lines) {
    if (l == kBusyLine) {
      ++busy;
      continue;
    }
    json r = json::parse(l);
    EXPECT_EQ(r["result"], json::object()) << l;
    // insert returns false when the id was seen before, which would mean the request was answered
    // twice.
    EXPECT_TRUE(answered.insert(r["id"].get<int>()).second) << "answered twice: " << l;
  }
  EXPECT_EQ(answered.size() + busy, static_cast<size_t>(n));
}

TEST(ServerSession, FloodIsAnsweredOnceEachWithResultOrBusy) {
  // 3000 pings against two workers fill the request queue, so some get the busy reply. Every one
  // must still be answered once.
  expect_each_ping_answered_once(session(pings(3000), 2), 3000);
}

TEST(ServerSession, AClientThatDoesNotReadPausesTheReader) {
  // A client writes a flood and reads nothing until the server has stopped taking requests,
  // then reads everything. The answers waiting to be written stay within the bound, which is
  // the bound plus what was already in the queue and on the workers when the reader paused.
  const int n = 20000;
  const size_t workers = 2;
  const size_t in_flight = 2 * workers + 1;
  // The busy line plus its newline, the longest reply a ping can get.
  const size_t longest_answer = std::string(kBusyLine).size() + 1;
  struct Case {
    size_t max_lines, max_bytes;
  };
  // One case limits the waiting replies by count (8 lines), the other by size (2000 bytes),
  // leaving the other limit too large to matter.
  for (const Case c : {Case{8, size_t{64} << 20}, Case{size_t{1} << 20, 2000}}) {
    ServerStats stats;
    ServerOptions options = session_options(workers);
    options.max_pending_responses = c.max_lines;
    options.max_pending_bytes = c.max_bytes;
    options.stats = &stats;
    PipeSession s(options);
    const std::string input = pings(n);
    std::thread writer([&] { write_everything(s.input(), input); });
    // Reads nothing until the reader reports a pause, checking every millisecond for up to about
    // 30 seconds.
    for (int i = 0; i < 30000 && stats.reader_pauses.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(stats.reader_pauses.load(), 0u);
    SessionOutput out = s.finish([&] { writer.join(); });
    expect_each_ping_answered_once(out.lines, n);
    // min with n covers a line limit larger than the whole flood.
    EXPECT_LE(stats.peak_pending_responses.load(), std::min<size_t>(c.max_lines + in_flight, n));
    EXPECT_LE(stats.peak_pending_bytes.load(), c.max_bytes + in_flight * longest_answer);
    // Pausing is normal flow control, so it must not write anything to standard error.
    EXPECT_TRUE(out.errors.empty());
  }
}

// Fails the reader's next append under the queue lock, as an exhausted allocator would.
std::atomic<int> g_failing_appends{0};
void fail_append() {
  // fetch_sub returns the old value, so a count of 1 throws on the first append and never again.
  if (g_failing_appends.fetch_sub(1) > 0) throw std::runtime_error("injected");
}

TEST(ServerSession, APoisonedQueueIsRecoveredWithAWarningEachTime) {
  // Exactly one append fails.
  g_failing_appends = 1;
  ServerOptions options = session_options(1);
  // The hook runs inside the reader's append while the queue lock is held, so the throw leaves the
  // lock flagged for the next user to recover.
  options.before_queue_append = fail_append;
  PipeSession s(options);
  write_everything(s.input(), pings(4));
  SessionOutput out = s.finish();
  // The line whose append failed is answered with the failure; the others are served (or
  // found the queue full).
  const std::string failed = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error: injected"}})";
  // Every ping still gets exactly one reply, and only the one whose append failed gets the
  // injected error.
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), failed), 1);
  std::set<std::string> takers;
  // Each warning names the lock and its user between a fixed prefix and suffix. The set must
  // collect the reader, a worker and the shutdown path, each recovering the queue lock.
  for (const std::string& line : out.errors) {
    const std::string prefix = "[mcp_server] WARNING: ";
    const std::string suffix = " mutex was poisoned, recovering; inspect the prior panic for the root cause";
    ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
    takers.insert(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  }
  EXPECT_EQ(takers, (std::set<std::string>{"queue (reader)", "queue (worker)", "queue (shutdown)"}));
}

TEST(ServerSession, EndOfInputWithWorkQueuedAnswersEveryAcceptedRequest) {
  // Decodes keep both workers busy while the input ends; queued requests are still served.
  std::string input;
  const json args = {{"check_to_qubits", {{0, 1}, {1, 2}}}, {"syndrome", {1, 1}}};
  // Four Blossom decodes, with ids 0 to 3, go to four workers, so all are in progress or queued
  // when end of input comes.
  for (int i = 0; i < 4; ++i) input += call_line("decode_syndrome_blossom", args, i) + "\n";
  auto lines = session(input, 4);
  ASSERT_EQ(lines.size(), 4u);
  // Each accepted request gets a result, not a busy or shutdown error, even though the input
  // closed while they were running.
  for (const std::string& l : lines) EXPECT_TRUE(json::parse(l).contains("result")) << l;
}

}  // namespace
}  // namespace sylvix::server
