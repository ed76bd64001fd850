// The judge endpoint of the built binary, talked to with curl while a judge run holds its install
// pass: the stand-in deploy script runs the client script of each test during its first install
// run, so the server is up and nobody reads the results yet.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "support/judge_workspace.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::JudgeWorkspace;
using test::read_file;
using test::shell_quote;
using test::split_lines;

/// One request of a client script: curl's arguments besides the URL, and shell code run before
/// and after it.
struct Call {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    std::string before;
    std::string after;
    std::string scheme = "http";
    std::string host = "127.0.0.1";
    int port = 0;  // 0: the configured server port
};

/// What came back for one call, and what "host_info_cache" held right after it.
struct Exchange {
    int status = 0;                              // 0: no HTTP reply at all
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string head;  // the header block as received
    std::vector<std::string> stored;
};

/// Writes the client script for `calls` and the hook that runs it in the first install run.
void add_client(JudgeWorkspace& ws, const std::vector<Call>& calls) {
    // ls lists in byte order.
    std::string script = "export LC_ALL=C\nmkdir -p http\n" + JudgeWorkspace::wait_for_server();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        const std::string out = "http/" + std::to_string(i);
        script += call.before + "\n";
        script += test::curl_shell() + " -o " + out + ".body -D " + out + ".head -w '%{http_code}'";
        for (const auto& arg : call.args) {
            script += " " + shell_quote(arg);
        }
        const int port = call.port == 0 ? ws.port : call.port;
        script += " " + shell_quote(call.scheme + "://" + call.host + ":" + std::to_string(port) + call.path) + " >" +
                  out + ".code 2>" + out + ".err\n";
        script += call.after + "\n";
        script += "ls -A host_info_cache/ >" + out + ".ls 2>/dev/null\n";
    }
    test::write_file(ws / "client.sh", script);
    ws.hook("[ \"$action\" = install ] && [ ! -e http ] && sh ./client.sh\n");
}

Exchange exchange(const JudgeWorkspace& ws, std::size_t i) {
    const std::string out = ws / ("http/" + std::to_string(i));
    Exchange result;
    result.status = std::stoi("0" + read_file(out + ".code"));
    result.body = test::exists(out + ".body") ? read_file(out + ".body") : "";
    result.stored = split_lines(read_file(out + ".ls"));
    if (test::exists(out + ".head")) {
        result.head = read_file(out + ".head");
        for (const auto& raw : split_lines(result.head)) {
            const std::string line = raw.substr(0, raw.find('\r'));
            const auto colon = line.find(':');
            if (line.starts_with("HTTP/") || colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            result.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return result;
}

// "<status> <method> <target>" of the request lines of the request log, "Exception" for the
// lines of handler errors, in order.
std::vector<std::string> request_entries(const std::vector<std::string>& lines) {
    static const Regex request(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC (\d{3} (?:[A-Z]+|-) \S+) \d+\.\d{1,2}(ms|µs)$)");
    std::vector<std::string> entries;
    for (const auto& line : lines) {
        const auto match = request.find(line);
        if (match.found) {
            entries.push_back(line.substr(match.group_begin[1], match.group_end[1] - match.group_begin[1]));
        } else if (line.starts_with("Exception: ")) {
            entries.push_back("Exception");
        }
    }
    return entries;
}

std::string ready_line(const std::string& scheme, const std::string& address, int port) {
    return "[development] Servix is ready to lead at " + scheme + "://" + address + ":" + std::to_string(port);
}

TEST(Intake, ReportsAreStoredAndHandedOnOrRefusedWithNothingStored) {
    JudgeWorkspace ws;
    const std::string body = "--data-binary";
    const std::vector<std::string> none;
    const std::vector<std::string> only_x = {"X.X.X.X"};
    struct Row {
        Call call;
        int status;
        std::vector<std::string> stored;  // "host_info_cache" after the call
    };
    auto post = [&](std::string name, std::string data) {
        return Call{std::move(name), {body, std::move(data)}, "/collect_info"};
    };
    const std::vector<Row> table = {
        {{"GET /", {}, "/"}, 200, none},
        {{"HEAD /", {"-I"}, "/"}, 200, none},
        {{"GET /collect_info", {}, "/collect_info"}, 404, none},
        {{"POST /", {body, "{}"}, "/"}, 404, none},
        {{"POST without a body", {"-X", "POST"}, "/collect_info"}, 500, none},
        {post("empty body", ""), 500, none},
        {post("not JSON", "host_ip=10.0.0.1"), 500, none},
        {post("text after the value", "{} x"), 500, none},
        {post("two values", "{}{}"), 500, none},
        {post("an array", "[1,2]"), 500, none},
        {post("a text", R"("{}")"), 500, none},
        {post("null", "null"), 500, none},
        {post("rpm_list an array", R"({"host_ip":"10.0.0.7","rpm_list":[]})"), 500, none},
        {post("rpm_list a text", R"({"host_ip":"10.0.0.7","rpm_list":"bash"})"), 500, none},
        {post("host_info null", R"({"host_ip":"10.0.0.7","host_info":null})"), 500, none},
        {post("host_info an array", R"({"host_ip":"10.0.0.7","host_info":[1]})"), 500, none},
        {post("host_ip empty", R"({"host_ip":""})"), 500, none},
        {post("host_ip null", R"({"host_ip":null})"), 500, none},
        {post("host_ip .", R"({"host_ip":"."})"), 500, none},
        {post("host_ip ..", R"({"host_ip":".."})"), 500, none},
        {post("host_ip ../x", R"({"host_ip":"../x"})"), 500, none},
        {post("host_ip a/b", R"({"host_ip":"a/b"})"), 500, none},
        {post("host_ip with NUL", R"({"host_ip":"a\u0000b"})"), 500, none},
        {{"host_info_cache is a file",
          {body, R"({"host_ip":"10.0.0.8"})"},
          "/collect_info",
          "echo keep > host_info_cache",
          "[ \"$(cat host_info_cache)\" = keep ] && rm host_info_cache"},
         500,
         none},
        // The comparison refuses the number, after the host information was stored.
        {post("package member a number",
              R"({"host_ip":"10.0.0.9","host_type":"container","rpm_list":{"bash":{"version":5}}})"),
         500,
         {"10.0.0.9"}},
        {post("{}", "{}"), 200, {"10.0.0.9", "X.X.X.X"}},
        {{"{} as JSON", {"-H", "Content-Type: application/json", body, "{}"}, "/collect_info"},
         200,
         {"10.0.0.9", "X.X.X.X"}},
        {{"{} without a content type", {"-H", "Content-Type:", body, "{}"}, "/collect_info"},
         200,
         {"10.0.0.9", "X.X.X.X"}},
        {post("host_ip a number", R"({"host_ip":10})"), 200, {"10", "10.0.0.9", "X.X.X.X"}},
        {post("members of every kind",
              R"({"rpm_list":{},"host_id":7,"extra":1,"host_ip":"10.0.0.5","host_type":true,"host_arch":1.5,)"
              R"("host_info":{"b":1,"a":[null,"x"]}})"),
         200,
         {"10", "10.0.0.5", "10.0.0.9", "X.X.X.X"}},
        // Refused at the header, before a byte of the body is read.
        {{"body over the limit", {"-H", "Content-Length: 536870913", body, "{}"}, "/collect_info"},
         413,
         {"10", "10.0.0.5", "10.0.0.9", "X.X.X.X"}},
    };
    std::vector<Call> calls;
    for (const auto& row : table) {
        calls.push_back(row.call);
    }
    add_client(ws, calls);
    ws.default_config(1);

    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;

    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].call.name);
        Exchange reply = exchange(ws, i);
        EXPECT_EQ(reply.status, table[i].status);
        EXPECT_EQ(reply.stored, table[i].stored);
        EXPECT_EQ(reply.headers["x-powered-by"], "Servix");
        EXPECT_EQ(reply.headers["content-type"], "text/html");
        if (table[i].call.name == "HEAD /") {
            EXPECT_EQ(reply.body, reply.head) << "curl -I writes the headers where the body goes: nothing followed";
            EXPECT_EQ(reply.headers.count("content-length"), 0u);
        } else if (reply.status == 200) {
            EXPECT_EQ(reply.body, i == 0 ? "qzjudger is alive!" : "");
        } else {
            EXPECT_NE(reply.body.find("<html>"), std::string::npos) << reply.body;
        }
    }

    // Host information as received, encrypted with the run's passphrase.
    const std::map<std::string, std::string> records = {
        {"X.X.X.X", R"({"host_ip":"X.X.X.X","host_id":"ssss","host_type":"xxxx","host_info":{},"rpm_list":{}})"},
        {"10", R"({"host_ip":"10","host_id":"ssss","host_type":"xxxx","host_info":{},"rpm_list":{}})"},
        {"10.0.0.5", R"({"host_ip":"10.0.0.5","host_id":"7","host_type":"true","host_info":{"b":1,"a":[null,"x"]},)"
                     R"("rpm_list":{}})"},
        {"10.0.0.9", R"({"host_ip":"10.0.0.9","host_id":"ssss","host_type":"container","host_info":{},)"
                     R"("rpm_list":{"bash":{"version":5}}})"},
    };
    for (const auto& [name, record] : records) {
        EXPECT_EQ(test::openssl_decrypt(ws / ("host_info_cache/" + name), ws.passwd), record) << name;
    }

    // Every report handled sent one result, and only those: their host types make the collection
    // reject each of them by name.
    std::vector<std::string> rejected;
    for (const auto& message : ws.logged("ERROR")) {
        if (message.starts_with("Invalid judge_result ")) {
            rejected.push_back(message);
        }
    }
    const std::string x = "Invalid judge_result nonmatching or host_type xxxx of ";
    EXPECT_EQ(rejected, (std::vector<std::string>{x + "X.X.X.X.", x + "X.X.X.X.", x + "X.X.X.X.", x + "10.",
                                                  "Invalid judge_result nonmatching or host_type true of 10.0.0.5."}));
    const auto debug = ws.logged("DEBUG");
    EXPECT_NE(std::find(debug.begin(), debug.end(), R"(recvdata: {"host_ip" => 10})"), debug.end());

    // The request log: the ready line, then one line per request, an "Exception" line before each 500.
    const auto lines = ws.request_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], ready_line("http", "0.0.0.0", ws.port));
    std::vector<std::string> expected;
    for (const auto& row : table) {
        if (row.status == 500) {
            expected.push_back("Exception");
        }
        const std::string method = row.call.args.empty() ? "GET" : row.call.args[0] == "-I" ? "HEAD" : "POST";
        expected.push_back(std::to_string(row.status) + " " + method + " " + row.call.path);
    }
    EXPECT_EQ(request_entries(lines), expected);
    EXPECT_EQ(lines.size(), expected.size() + 1);
}

// Requests that curl cannot send go through a Python client, each on a connection of its own: it
// writes the request, reads until the server closes, and keeps the status line of the reply.
const char* const raw_client_script = R"(import json, socket, sys
port, requests_path, out_path, limit = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
statuses = []
for text in json.load(open(requests_path)):
    connection = socket.create_connection(("127.0.0.1", port), timeout=limit)
    connection.sendall(text.encode("latin-1"))
    reply = b""
    try:
        while True:
            piece = connection.recv(65536)
            if not piece:
                break
            reply += piece
    except OSError:
        pass
    connection.close()
    statuses.append(reply.split(b"\r\n", 1)[0].decode("latin-1"))
json.dump(statuses, open(out_path, "w"))
)";

TEST(Intake, MalformedRequestsGet400Or431AndTextsOfReportsStayOnOneLogLine) {
    JudgeWorkspace ws;
    const std::string head = "POST /collect_info HTTP/1.1\r\nHost: x\r\n";
    struct Raw {
        std::string name;
        std::string request;
        std::string status_line;
        std::string logged;
    };
    const std::vector<Raw> raw = {
        {"bad version", "POST /collect_info HTTP/9.9\r\nHost: x\r\n\r\n{}", "HTTP/1.1 400 Bad Request", "400 - -"},
        {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "400 POST /collect_info"},
        {"conflicting lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "HTTP/1.1 400 Bad Request",
         "400 POST /collect_info"},
        {"header over the limit", head + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "431 POST /collect_info"},
    };
    json::array requests;
    for (const auto& row : raw) {
        requests.emplace_back(row.request);
    }
    test::write_file(ws / "raw.json", json::serialize(requests));
    test::write_file(ws / "raw.py", raw_client_script);

    // A line feed or a NUL in a text of a report must not forge or cut short a log line.
    const std::string forged_request_line = "2024-05-01 08:00:00 UTC 200 POST /forged 1.00ms";
    const std::string forged_log_line = "[2026-12-14T09:05:07.042+0800|ERROR]forged";
    const std::vector<std::string> reports = {
        R"({"host_ip":"a/b\n)" + forged_request_line + R"("})",
        R"({"host_ip":"a\u0000b"})",
        R"({"host_ip":"10.0.0.4\n)" + forged_log_line + R"(","host_type":"x\ty"})",
    };
    std::string client = "export LC_ALL=C\n" + JudgeWorkspace::wait_for_server() + "python3 raw.py " +
                         std::to_string(ws.port) + " raw.json raw.out " + std::to_string(test::event_limit_seconds) +
                         "\n";
    for (const auto& report : reports) {
        client += test::post_report(ws.port, report);
    }
    test::write_file(ws / "client.sh", client);
    ws.hook("[ \"$action\" = install ] && [ ! -e raw.out ] && sh ./client.sh\n");
    ws.default_config(1);

    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;

    const json::value statuses = parse_json(read_file(ws / "raw.out"));
    ASSERT_EQ(statuses.as_array().size(), raw.size());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(statuses.as_array()[i].as_string(), raw[i].status_line) << raw[i].name;
        expected.push_back(raw[i].logged);
    }
    EXPECT_EQ(read_file(ws / "http.codes"), "500\n500\n200\n");
    for (const char* line :
         {"Exception", "500 POST /collect_info", "Exception", "500 POST /collect_info", "200 POST /collect_info"}) {
        expected.push_back(line);
    }
    const auto lines = ws.request_log();
    EXPECT_EQ(request_entries(lines), expected);
    ASSERT_EQ(lines.size(), expected.size() + 1) << "one ready line, one line per request or error";
    EXPECT_EQ(lines[5], R"(Exception: the host_ip "a/b\n)" + forged_request_line + R"(" cannot name a file)");
    EXPECT_EQ(lines[7], R"(Exception: the host_ip "a\u0000b" cannot name a file)");

    const std::string escaped_ip = R"(10.0.0.4\n)" + forged_log_line;
    const auto errors = ws.logged("ERROR");
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        R"(Invalid judge_result nonmatching or host_type x\ty of )" + escaped_ip + "."),
              errors.end());
    const auto debug = ws.logged("DEBUG");
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        R"(recvdata: {"host_ip" => ")" + escaped_ip + R"(", "host_type" => "x\ty"})"),
              debug.end());
    for (const auto& line : test::read_log_lines(ws.path())) {
        EXPECT_FALSE(line.starts_with(forged_log_line)) << "a forged line";
    }
}

// Reads the stored record and the posted report with Python's json module, which takes no
// Infinity or NaN, and compares "host_info" and "rpm_list" value by value: types, float digits
// (the sign of zero included) and member order.
const char* const same_values_script = R"(
import json, sys
def refuse(name):
    raise ValueError('not JSON: ' + name)
def load(path):
    with open(path) as f:
        return json.loads(f.read(), parse_constant=refuse)
def typed(v):
    if isinstance(v, dict):
        return ['object', [[k, typed(x)] for k, x in v.items()]]
    if isinstance(v, list):
        return ['array', [typed(x) for x in v]]
    if isinstance(v, float):
        return ['float', repr(v)]
    return [type(v).__name__, v]
stored, posted = load(sys.argv[1]), load(sys.argv[2])
for key in ('host_info', 'rpm_list'):
    if typed(stored[key]) != typed(posted.get(key, {})):
        sys.exit(key + ': ' + json.dumps(typed(stored[key])) + ' != ' + json.dumps(typed(posted.get(key, {}))))
print('same')
)";

TEST(Intake, NumbersAreStoredAsReceivedAndNumbersBeyondRangeAreRefused) {
    JudgeWorkspace ws;
    struct Row {
        std::string name;
        std::string host_ip;
        std::string members;  // after "host_ip"
        int status;
        std::string stored_as;  // the record's "host_info" and "rpm_list"; empty: nothing stored
    };
    const std::vector<Row> table = {
        {"numbers of every form", "10.0.0.20",
         R"("host_info":{"f":2.5,"g":0.1,"h":1E2,"i":100.0,)"
         R"("long":1.000000000000000111022302462515654042363166809082031250001,)"
         R"("small":1.808810138749181403159026e-140,"tiny":1e-400,"neg0":-0.0,"zero":-0,)"
         R"("max":9223372036854775807,"min":-9223372036854775808,"umax":18446744073709551615,)"
         R"("big":1.7976931348623157e308,"list":[1,2.0,3e0,{"x":-1.5e-7}]},"rpm_list":{}})",
         200,
         R"("host_info":{"f":2.5,"g":0.1,"h":100.0,"i":100.0,"long":1.0000000000000002,)"
         R"("small":1.8088101387491814e-140,"tiny":0.0,"neg0":-0.0,"zero":0,"max":9223372036854775807,)"
         R"("min":-9223372036854775808,"umax":18446744073709551615,"big":1.7976931348623157e+308,)"
         R"("list":[1,2.0,3.0,{"x":-1.5e-07}]},"rpm_list":{}})"},
        // Stored, then refused by the comparison.
        {"a number in a package", "10.0.0.21", R"("rpm_list":{"bash":{"version":5.10,"release":2}}})", 500,
         R"("host_info":{},"rpm_list":{"bash":{"version":5.1,"release":2}}})"},
        {"beyond the largest double", "10.0.0.30", R"("host_info":{"a":1e400}})", 500, ""},
        {"below the most negative double", "10.0.0.31", R"("host_info":{"a":[-1e400]}})", 500, ""},
        {"just beyond the largest double", "10.0.0.32", R"("rpm_list":{"bash":{"version":1.7976931348623159e308}}})",
         500, ""},
        {"integer beyond 64 bits", "10.0.0.33", R"("host_info":{"a":18446744073709551616}})", 500, ""},
        {"negative integer beyond 64 bits", "10.0.0.34", R"("host_info":{"a":-9223372036854775809}})", 500, ""},
        {"long integer as host_id", "10.0.0.35", R"("host_id":123456789012345678901234567890})", 500, ""},
    };
    std::vector<Call> calls;
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string file = "body" + std::to_string(i) + ".json";
        test::write_file(ws / file, R"({"host_ip":")" + table[i].host_ip + R"(",)" + table[i].members);
        calls.push_back(Call{table[i].name, {"--data-binary", "@" + file}, "/collect_info"});
    }
    add_client(ws, calls);
    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;

    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(row.name);
        const std::string& host_ip = row.host_ip;
        if (!row.stored_as.empty()) {
            stored.push_back(host_ip);
        }
        const Exchange reply = exchange(ws, i);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.stored, stored);
        if (row.stored_as.empty()) {
            continue;
        }
        const std::string record = test::openssl_decrypt(ws / ("host_info_cache/" + host_ip), ws.passwd);
        EXPECT_EQ(record, R"({"host_ip":")" + host_ip + R"(","host_id":"ssss","host_type":"xxxx",)" + row.stored_as);
        test::write_file(ws / "record.json", record);
        const auto python = test::run(
            {"python3", "-c", same_values_script, ws / "record.json", ws / ("body" + std::to_string(i) + ".json")});
        EXPECT_EQ(python.status, 0) << python.err;
        EXPECT_EQ(python.out, "same\n") << python.err;
    }
}

/// `levels` arrays or objects ({"k":...}) around `inner`.
std::string nested(std::size_t levels, bool objects, const std::string& inner) {
    std::string text;
    text.reserve(levels * 6 + inner.size());
    for (std::size_t i = 0; i < levels; ++i) {
        text += objects ? R"({"k":)" : "[";
    }
    text += inner;
    text.append(levels, objects ? '}' : ']');
    return text;
}

TEST(Intake, DeepReportsAreStoredToTheNestingLimitAndDeeperOnesRefused) {
    JudgeWorkspace ws;
    struct Row {
        std::string name;
        std::string host_ip;
        std::string member;  // "host_info" or "rpm_list" and its value
        int status;
        bool stored;
    };
    // The report itself is the first level; its "host_info" the second.
    const std::size_t limit = json_max_depth;
    const std::vector<Row> table = {
        {"1,000 levels of objects", "10.0.0.40", R"("host_info":)" + nested(1000, true, "2.5"), 200, true},
        {"1,000 levels of arrays", "10.0.0.41", R"("host_info":{"a":)" + nested(999, false, "[]") + "}", 200, true},
        {"at the limit", "10.0.0.42", R"("host_info":)" + nested(limit - 2, true, "{}"), 200, true},
        // Stored, then refused by the comparison: package members are texts or lists of texts.
        {"a deep package member", "10.0.0.43",
         R"("rpm_list":{"bash":{"version":"1","x":)" + nested(limit - 3, false, "1") + "}}", 500, true},
        {"one level beyond the limit", "10.0.0.50", R"("host_info":)" + nested(limit - 1, true, "{}"), 500, false},
        {"1,000,000 levels of arrays", "10.0.0.51", R"("host_info":{"a":)" + nested(1000000, false, "1") + "}", 500,
         false},
        {"1,000,000 levels of objects", "10.0.0.52", R"("host_info":)" + nested(1000000, true, "1"), 500, false},
    };
    std::vector<Call> calls;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string file = "body" + std::to_string(i) + ".json";
        test::write_file(ws / file, R"({"host_ip":")" + table[i].host_ip + R"(",)" + table[i].member + "}");
        calls.push_back(Call{table[i].name, {"--data-binary", "@" + file}, "/collect_info"});
    }
    calls.push_back(Call{"still serving", {}, "/"});
    add_client(ws, calls);
    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<std::string> stored;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(row.name);
        if (row.stored) {
            stored.push_back(row.host_ip);
        }
        const Exchange reply = exchange(ws, i);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.stored, stored);
        if (row.stored) {
            const bool info = row.member.rfind(R"("host_info")", 0) == 0;
            EXPECT_EQ(test::openssl_decrypt(ws / ("host_info_cache/" + row.host_ip), ws.passwd),
                      R"({"host_ip":")" + row.host_ip + R"(","host_id":"ssss","host_type":"xxxx",)" +
                          (info ? row.member + R"(,"rpm_list":{}})" : R"("host_info":{},)" + row.member + "}"));
        }
    }
    const Exchange alive = exchange(ws, table.size());
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, "qzjudger is alive!");
}

// A certificate for 127.0.0.1 made by the openssl tool.
struct Certificate {
    explicit Certificate(const JudgeWorkspace& ws) : key(ws / "key.pem"), cert(ws / "cert.pem") {
        const auto made =
            test::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        EXPECT_EQ(made.status, 0) << made.err;
    }
    std::string key;
    std::string cert;
};

TEST(Intake, ServesHttpsWithTheCertificateGivenAfterTheDoubleDash) {
    JudgeWorkspace ws;
    const Certificate tls(ws);
    std::vector<Call> calls = {
        {"GET /", {"--cacert", tls.cert}, "/", "", "", "https"},
        {"POST {}", {"--cacert", tls.cert, "--data-binary", "{}"}, "/collect_info", "", "", "https"},
        {"untrusted", {}, "/", "", "", "https"},
        {"plain HTTP", {}, "/"},
    };
    add_client(ws, calls);

    const auto run = ws.judge({"--", "-s", "--ssl-key-file", tls.key, "--ssl-cert-file", tls.cert});
    ASSERT_EQ(run.status, 0) << run.err;
    Exchange alive = exchange(ws, 0);
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, "qzjudger is alive!");
    EXPECT_EQ(alive.headers["x-powered-by"], "Servix");
    EXPECT_EQ(exchange(ws, 1).status, 200);
    EXPECT_EQ(exchange(ws, 1).stored, std::vector<std::string>{"X.X.X.X"});
    EXPECT_EQ(exchange(ws, 2).status, 0) << "curl must not trust the certificate without --cacert";
    EXPECT_NE(exchange(ws, 3).status, 200);
    EXPECT_EQ(ws.request_log().at(0), ready_line("https", "0.0.0.0", ws.port));
}

TEST(Intake, BindOptionAndTheConfiguredPortWinOverThePortOption) {
    JudgeWorkspace ws;
    const int other_port = test::free_port();
    const std::vector<Call> calls = {
        {"configured port", {}, "/"},
        {"other address", {}, "/", "", "", "http", "127.0.0.2"},
        {"port option", {}, "/", "", "", "http", "127.0.0.1", other_port},
    };
    add_client(ws, calls);

    // A plain word before "--" reaches the server's parser too, and is ignored.
    const auto run = ws.judge({"word", "--", "-b", "127.0.0.1", "-p", std::to_string(other_port)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(exchange(ws, 0).status, 200);
    EXPECT_EQ(exchange(ws, 1).status, 0) << "listening on 127.0.0.1 only";
    EXPECT_EQ(exchange(ws, 2).status, 0) << "the -p port is not used";
    EXPECT_EQ(ws.request_log().at(0), ready_line("http", "127.0.0.1", ws.port));
}

TEST(Intake, HelpAfterTheDoubleDashEndsTheRunWhenTheServerTaskFirstRuns) {
    JudgeWorkspace ws;
    ws.host_list(R"({"10.0.0.1":{},"10.0.0.2":{}})");
    ws.hook("sleep 0.2\n");
    const auto run = ws.judge({"--", "-h"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The server task is queued before the install pass and first runs while the first deploy
    // run is awaited.
    const std::string banner = "\n=============== install collector start... ===============\n";
    EXPECT_TRUE(run.out.starts_with(banner)) << run.out;
    const std::string rest = run.out.substr(banner.size());
    EXPECT_NE(rest.find("-b HOST"), std::string::npos) << rest;
    EXPECT_NE(rest.find("--ssl-cert-file FILE"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("Succeed:"), std::string::npos) << "the install pass never ended";
    EXPECT_EQ(rest.find("Analyze hosts"), std::string::npos);
    ASSERT_EQ(ws.deploy_calls().size(), 1u);
    EXPECT_EQ(ws.deploy_calls()[0].at(7), "10.0.0.1");
    EXPECT_TRUE(ws.request_log().empty()) << "the server never listened";
}

TEST(Intake, InterruptStopsTheServerAndEndsTheRunWithoutUninstalling) {
    JudgeWorkspace ws;
    // The hook runs in the deploy script, a child of the judge; it ends once the server has
    // stopped, so the install pass never goes on.
    ws.hook("[ \"$action\" = install ] && { " + JudgeWorkspace::wait_for_server() + "kill -INT $PPID; " +
            JudgeWorkspace::wait_for_request_log("Servix is going to take a rest!") + "}\n");
    const auto run = ws.judge();
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = ws.request_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Servix is going to take a rest!");
    EXPECT_EQ(run.out.find("Analyze hosts"), std::string::npos) << run.out;
    EXPECT_EQ(ws.deploy_calls().size(), 1u) << "the collectors are not uninstalled";
}

}  // namespace
}  // namespace qz
