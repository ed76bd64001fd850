// The HTTP server layer, driven by curl (and a raw socket for the misbehaving clients) on the
// same event loop as the server.
#include "judger/servix/servix.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/runtime.hpp"
#include "common/stop.hpp"
#include "judger/servix/spill_file.hpp"
#include "support/test_support.hpp"

// g++ 12 pairs the frame allocation of Asio's awaitable with the wrong delete once it inlines
// the frame's own operator new/delete (a false -Wmismatched-new-delete; both are Asio's).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace servix = qz::servix;
using asio::awaitable;
using asio::ip::tcp;
using qz::test::TempDir;
using namespace std::chrono_literals;

using Client = std::function<awaitable<void>(unsigned short port)>;

// Runs `server` in the background of a run_task, hands its port to `client` and stops the
// server when the client is done; run_task returning proves that every task has ended.
void with_server(servix::Server& server, servix::Options options, const Client& client) {
    qz::run_task([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        bool served = false;
        std::exception_ptr serve_error;
        asio::co_spawn(executor, server.serve(options), [&](std::exception_ptr e) {
            serve_error = e;
            served = true;
        });
        while (server.port() == 0 && !served) {
            co_await qz::sleep_for(1ms);
        }
        std::exception_ptr client_error;
        if (!served) {
            try {
                co_await client(server.port());
            } catch (...) {
                client_error = std::current_exception();
            }
            server.stop();
        }
        while (!served) {
            co_await qz::sleep_for(1ms);
        }
        if (serve_error) {
            std::rethrow_exception(serve_error);
        }
        if (client_error) {
            std::rethrow_exception(client_error);
        }
    }());
}

servix::Options local_options() {
    servix::Options options;
    options.bind = "127.0.0.1";
    options.port = 0;
    return options;
}

// curl without any user configuration or proxy.
awaitable<qz::ProgramResult> curl(std::vector<std::string> args) {
    std::vector<std::string> full{"-q", "-s", "-S", "--noproxy", "*"};
    full.insert(full.end(), args.begin(), args.end());
    co_return co_await qz::run_program("curl", std::move(full));
}

std::string url(unsigned short port, const std::string& path, const std::string& scheme = "http") {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

struct HttpReply {
    int status = 0;
    std::vector<int> interim;                         // 1xx statuses seen before the reply
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// Reads curl's "-i" output: the interim and final status lines, the headers and the body.
HttpReply parse_reply(const std::string& text) {
    HttpReply reply;
    std::size_t at = 0;
    for (;;) {
        const auto end = text.find("\r\n\r\n", at);
        if (end == std::string::npos || text.compare(at, 5, "HTTP/") != 0) {
            throw std::runtime_error("not an HTTP reply: " + text);
        }
        const std::string head = text.substr(at, end - at);
        const int status = std::stoi(head.substr(head.find(' ') + 1, 3));
        at = end + 4;
        if (status / 100 == 1) {
            reply.interim.push_back(status);
            continue;
        }
        reply.status = status;
        std::size_t line = head.find("\r\n");
        while (line != std::string::npos) {
            const std::size_t next = head.find("\r\n", line + 2);
            const std::string field = head.substr(line + 2, next == std::string::npos ? next : next - line - 2);
            const auto colon = field.find(':');
            std::string name = field.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            reply.headers.emplace(name, field.substr(field.find_first_not_of(' ', colon + 1)));
            line = next;
        }
        reply.body = text.substr(at);
        return reply;
    }
}

awaitable<HttpReply> request(std::vector<std::string> args) {
    args.insert(args.begin(), "-i");
    const qz::ProgramResult result = co_await curl(std::move(args));
    if (!result.started || result.exit_code != 0) {
        throw std::runtime_error("curl failed with status " + std::to_string(result.exit_code));
    }
    co_return parse_reply(result.output);
}

// The same with the arguments listed in place; g++ 12 cannot take a braced list of string
// literals inside a co_await expression.
template <class... Args>
awaitable<HttpReply> request(std::string first, Args... rest) {
    return request(std::vector<std::string>{std::move(first), std::string(std::move(rest))...});
}

std::vector<std::string> read_lines(const std::string& path) {
    return qz::test::split_lines(qz::test::read_file(path));
}

std::string group(const std::string& text, const qz::Regex::Match& match, int i) {
    return text.substr(match.group_begin[i], match.group_end[i] - match.group_begin[i]);
}

// The status, method and target of the request lines of a log, in order.
std::vector<std::string> request_lines(const std::vector<std::string>& lines) {
    static const qz::Regex pattern(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC (\d{3}) ([A-Z]+|-) (\S+) \d+\.\d{1,2}(ms|µs)$)");
    std::vector<std::string> found;
    for (const auto& line : lines) {
        const auto match = pattern.find(line);
        if (match.found) {
            found.push_back(group(line, match, 1) + " " + group(line, match, 2) + " " + group(line, match, 3));
        }
    }
    return found;
}

class ServixTest : public ::testing::Test {
protected:
    ServixTest() : ServixTest(servix::Config{}) {}
    explicit ServixTest(servix::Config config) : server_(in_folder(std::move(config), temp_ / "bodies")) {
        server_.get("/", [](const servix::Request&) { return "qzjudger is alive!"; });
        server_.get("/json", [](const servix::Request&, servix::Response& response) {
            response.set_header("Content-Type", "application/json");
            return std::string("{}");
        });
        server_.post("/echo", [](const servix::Request& request) {
            return request.method + " " + request.target + " " + request.path + " " +
                   (request.has_body ? "body:" : "nobody:") + request.body.text() +
                   " type:" + request.header("content-type").value_or("none");
        });
        server_.post("/silent", [](const servix::Request&) { return 42; });
        server_.post("/boom", [](const servix::Request&) -> std::string { throw std::runtime_error("bad report"); });
        server_.post("/created", [](const servix::Request&, servix::Response& response) { response.status = 201; });
        server_.set_request_log(servix::RequestLog(log_path()));
    }

    std::string log_path() const { return temp_ / "servix.log"; }
    std::string bodies() const { return temp_ / "bodies"; }

    // The temporary files of the bodies go to a folder of the test's own.
    static servix::Config in_folder(servix::Config config, const std::string& folder) {
        std::filesystem::create_directory(folder);
        config.body_file_folder = folder;
        return config;
    }

    TempDir temp_;
    servix::Server server_;
};

TEST_F(ServixTest, RoutesMethodsAndDefaultHeaders) {
    std::map<std::string, HttpReply> replies;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        replies["GET /"] = co_await request(url(port, "/"));
        replies["HEAD /"] = co_await request("-I", url(port, "/"));
        replies["GET /json"] = co_await request(url(port, "/json"));
        replies["GET /missing"] = co_await request(url(port, "/missing"));
        replies["HEAD /missing"] = co_await request("-I", url(port, "/missing"));
        replies["POST /"] = co_await request("--data-binary", "x", url(port, "/"));
        replies["PUT /"] = co_await request("-X", "PUT", url(port, "/"));
        replies["GET /echo"] = co_await request(url(port, "/echo"));
        replies["POST /echo"] = co_await request("--data-binary", "{}", url(port, "/echo?x=1"));
        replies["POST /echo empty"] = co_await request("-X", "POST", url(port, "/echo"));
        replies["POST /silent"] = co_await request("--data-binary", "x", url(port, "/silent"));
        replies["POST /created"] = co_await request("--data-binary", "x", url(port, "/created"));
    });

    struct Expected {
        std::string key;
        int status;
        std::string body;  // "<html>": an HTML page
    };
    const std::vector<Expected> table = {
        {"GET /", 200, "qzjudger is alive!"},
        {"HEAD /", 200, ""},
        {"GET /json", 200, "{}"},
        {"GET /missing", 404, "<html>"},
        {"HEAD /missing", 404, ""},
        {"POST /", 404, "<html>"},
        {"PUT /", 404, "<html>"},
        {"GET /echo", 404, "<html>"},
        {"POST /echo", 200, "POST /echo?x=1 /echo body:{} type:application/x-www-form-urlencoded"},
        {"POST /echo empty", 200, "POST /echo /echo nobody: type:none"},
        {"POST /silent", 200, ""},
        {"POST /created", 201, ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.key);
        const HttpReply& reply = replies.at(row.key);
        EXPECT_EQ(reply.status, row.status);
        if (row.body == "<html>") {
            EXPECT_NE(reply.body.find("<html>"), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.body, row.body);
        }
        EXPECT_EQ(reply.headers.count("x-powered-by"), 1u);
        EXPECT_EQ(reply.header("x-powered-by"), "Servix");
        EXPECT_EQ(reply.headers.count("content-type"), 1u);
        EXPECT_EQ(reply.header("content-type"), row.key == "GET /json" ? "application/json" : "text/html");
    }
    // A HEAD reply names no length: the GET body was never produced.
    EXPECT_EQ(replies.at("HEAD /").headers.count("content-length"), 0u);
    EXPECT_EQ(replies.at("GET /").header("content-length"), "18");

    const auto lines = read_lines(log_path());
    ASSERT_FALSE(lines.empty());
    const std::vector<std::string> logged = request_lines(lines);
    const std::vector<std::string> expected_log = {
        "200 GET /",          "200 HEAD /",     "200 GET /json",    "404 GET /missing",
        "404 HEAD /missing",  "404 POST /",     "404 PUT /",        "404 GET /echo",
        "200 POST /echo?x=1", "200 POST /echo", "200 POST /silent", "201 POST /created",
    };
    EXPECT_EQ(logged, expected_log);
    EXPECT_EQ(lines.size(), expected_log.size() + 1) << "one ready line, one line per request";
}

TEST_F(ServixTest, ReadyLineNamesTheListeningAddress) {
    unsigned short port = 0;
    with_server(server_, local_options(), [&](unsigned short p) -> awaitable<void> {
        port = p;
        co_return;
    });
    const auto lines = read_lines(log_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[development] Servix is ready to lead at http://127.0.0.1:" + std::to_string(port));
}

TEST_F(ServixTest, BindAcceptsAHostName) {
    servix::Options options = local_options();
    options.bind = "localhost";
    HttpReply reply;
    with_server(server_, options, [&](unsigned short port) -> awaitable<void> {
        const std::vector<std::string> args = {"http://localhost:" + std::to_string(port) + "/"};
        reply = co_await request(args);
    });
    EXPECT_EQ(reply.status, 200);
    const auto lines = read_lines(log_path());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("[development] Servix is ready to lead at http://127.0.0.1:") ||
                lines[0].starts_with("[development] Servix is ready to lead at http://[::1]:"))
        << lines[0];
}

TEST_F(ServixTest, HandlerErrorGivesErrorPageAndExceptionLine) {
    HttpReply failed;
    HttpReply after;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        failed = co_await request("--data-binary", "{}", url(port, "/boom"));
        after = co_await request(url(port, "/"));
    });
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("<html>"), std::string::npos);
    EXPECT_EQ(failed.body.find("bad report"), std::string::npos) << "error details stay in the log";
    EXPECT_EQ(failed.header("content-type"), "text/html");
    EXPECT_EQ(failed.header("x-powered-by"), "Servix");
    EXPECT_EQ(after.status, 200) << "the server goes on serving";

    const auto lines = read_lines(log_path());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "Exception: bad report");
    EXPECT_EQ(request_lines({lines[2]}), std::vector<std::string>{"500 POST /boom"});
}

TEST(ServixElapsed, MillisecondsFromOneOnMicrosecondsBelow) {
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> table = {
        {12345000ns, "12.35ms"}, {1ms, "1.0ms"},         {1234ms, "1234.0ms"}, {1500us, "1.5ms"},
        {999994ns, "999.99µs"},  {999999ns, "1000.0µs"}, {500ns, "0.5µs"},     {0ns, "0.0µs"},
        {12345ns, "12.35µs"},    {100s, "100000.0ms"},   {10ns, "0.01µs"},
    };
    for (const auto& [elapsed, text] : table) {
        EXPECT_EQ(servix::format_elapsed(elapsed), text) << elapsed.count() << " ns";
    }
}

TEST_F(ServixTest, KeepAliveReusesTheConnectionUnlessClosed) {
    std::string reused;
    std::string closed;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        const std::vector<std::string> twice = {
            "-o",           "/dev/null",       "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
            url(port, "/"), url(port, "/json")};
        reused = (co_await curl(twice)).output;
        std::vector<std::string> with_close = twice;
        with_close.insert(with_close.begin(), {"-H", "Connection: close"});
        closed = (co_await curl(with_close)).output;
    });
    EXPECT_EQ(reused, "200 1\n200 0\n");
    EXPECT_EQ(closed, "200 1\n200 1\n");
}

TEST_F(ServixTest, ExpectContinueIsAnswered) {
    HttpReply reply;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        // Without the interim reply curl would wait the full minute before sending the body.
        reply = co_await request("-H", "Expect: 100-continue", "--expect100-timeout", "60", "--data-binary",
                                 std::string(5000, 'a'), url(port, "/echo"));
    });
    EXPECT_EQ(reply.interim, std::vector<int>{100});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), std::string("POST /echo /echo body:").size() + 5000 +
                                     std::string(" type:application/x-www-form-urlencoded").size());
}

class ServixLimitTest : public ServixTest {
protected:
    ServixLimitTest() : ServixTest(limited()) {}
    static servix::Config limited() {
        servix::Config config;
        config.body_limit = 1000;
        return config;
    }
};

TEST_F(ServixLimitTest, BodyOverTheLimitIsRefusedBeforeItIsRead) {
    qz::test::write_file(temp_ / "1000", std::string(1000, 'a'));
    qz::test::write_file(temp_ / "1001", std::string(1001, 'a'));
    qz::test::write_file(temp_ / "big", std::string(4 << 20, 'a'));
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::vector<int> interim;  // a known length over the limit is refused before 100 Continue
    };
    const std::vector<Case> table = {
        {"at the limit", {"--data-binary", "@" + temp_ / "1000"}, 200, {}},
        {"one byte over", {"-H", "Expect:", "--data-binary", "@" + temp_ / "1001"}, 413, {}},
        {"over, with 100-continue", {"-H", "Expect: 100-continue", "--data-binary", "@" + temp_ / "1001"}, 413, {}},
        {"large, default curl", {"--data-binary", "@" + temp_ / "big"}, 413, {}},
        {"chunked within",
         {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + temp_ / "1000"},
         200,
         {}},
        {"chunked over, 100-continue",
         {"-H", "Expect: 100-continue", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + temp_ / "big"},
         413,
         {100}},
        {"chunked over, no 100",
         {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + temp_ / "big"},
         413,
         {}},
    };
    std::vector<HttpReply> replies;
    HttpReply after;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        for (const auto& row : table) {
            std::vector<std::string> args = row.args;
            args.push_back(url(port, "/echo"));
            replies.push_back(co_await request(args));
        }
        after = co_await request(url(port, "/"));
    });
    ASSERT_EQ(replies.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(replies[i].status, table[i].status);
        EXPECT_EQ(replies[i].interim, table[i].interim);
        if (table[i].status == 413) {
            EXPECT_EQ(replies[i].header("connection"), "close");
            EXPECT_EQ(replies[i].header("x-powered-by"), "Servix");
        }
    }
    EXPECT_EQ(after.status, 200);
    const auto logged = request_lines(read_lines(log_path()));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "413 POST /echo"), 5);
}

// A certificate for 127.0.0.1 made by the openssl tool.
struct TlsFiles {
    explicit TlsFiles(const TempDir& temp) : key(temp / "key.pem"), cert(temp / "cert.pem") {
        const auto made =
            qz::test::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (made.status != 0) {
            throw std::runtime_error("openssl req failed: " + made.err);
        }
    }
    std::string key;
    std::string cert;
};

TEST_F(ServixTest, ServesHttpsWithTheGivenCertificate) {
    const TlsFiles tls(temp_);
    servix::Options options = local_options();
    options.ssl = true;
    options.ssl_key_file = tls.key;
    options.ssl_cert_file = tls.cert;
    HttpReply reply;
    std::string connects;
    qz::ProgramResult unverified;
    unsigned short port = 0;
    with_server(server_, options, [&](unsigned short p) -> awaitable<void> {
        port = p;
        reply = co_await request("--cacert", tls.cert, url(p, "/", "https"));
        const std::vector<std::string> twice = {"--cacert",
                                                tls.cert,
                                                "-o",
                                                "/dev/null",
                                                "-o",
                                                "/dev/null",
                                                "-w",
                                                "%{num_connects}\\n",
                                                url(p, "/", "https"),
                                                url(p, "/json", "https")};
        connects = (co_await curl(twice)).output;
        const std::vector<std::string> plain = {"--stderr", "/dev/null", "-o", "/dev/null", url(p, "/", "https")};
        unverified = co_await curl(plain);
    });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "qzjudger is alive!");
    EXPECT_EQ(reply.header("x-powered-by"), "Servix");
    EXPECT_EQ(connects, "1\n0\n");
    EXPECT_NE(unverified.exit_code, 0) << "curl must not trust the certificate without --cacert";
    const auto lines = read_lines(log_path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[development] Servix is ready to lead at https://127.0.0.1:" + std::to_string(port));
}

TEST_F(ServixTest, UnusableTlsSettingsEndServe) {
    const TlsFiles tls(temp_);
    const TempDir other;
    const TlsFiles other_tls(other);
    struct Case {
        std::string name;
        std::string key;
        std::string cert;
    };
    const std::vector<Case> table = {
        {"no key file", "", tls.cert},
        {"no certificate file", tls.key, ""},
        {"missing certificate", tls.key, temp_ / "nothing.pem"},
        {"missing key", temp_ / "nothing.pem", tls.cert},
        {"key of another certificate", other_tls.key, tls.cert},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        servix::Options options = local_options();
        options.ssl = true;
        options.ssl_key_file = row.key;
        options.ssl_cert_file = row.cert;
        EXPECT_ANY_THROW(with_server(server_, options, [](unsigned short) -> awaitable<void> { co_return; }));
    }
}

TEST(ServixOptions, ParseTable) {
    struct Case {
        std::vector<std::string> args;
        std::string bind;
        int port;
        bool ssl;
        std::string key;
        std::string cert;
        bool help;
    };
    const std::vector<Case> table = {
        {{}, "0.0.0.0", 8080, false, "", "", false},
        {{"-b", "127.0.0.1"}, "127.0.0.1", 8080, false, "", "", false},
        {{"--bind", "10.0.0.1", "-p", "9000"}, "10.0.0.1", 9000, false, "", "", false},
        {{"--bind=::1", "--port=0"}, "::1", 0, false, "", "", false},
        {{"-b127.0.0.2", "-p1"}, "127.0.0.2", 1, false, "", "", false},
        {{"judge", "-s", "--ssl-key-file", "k.pem", "--ssl-cert-file", "c.pem", "word"},
         "0.0.0.0",
         8080,
         true,
         "k.pem",
         "c.pem",
         false},
        {{"--ssl"}, "0.0.0.0", 8080, true, "", "", false},
        {{"-p", "9000", "-h", "--unknown"}, "0.0.0.0", 9000, false, "", "", true},
        {{"--help"}, "0.0.0.0", 8080, false, "", "", true},
        {{"--", "--unknown", "-b", "1.2.3.4"}, "0.0.0.0", 8080, false, "", "", false},
        {{"-"}, "0.0.0.0", 8080, false, "", "", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const servix::Options options = servix::parse_options(row.args);
        EXPECT_EQ(options.bind, row.bind);
        EXPECT_EQ(options.port, row.port);
        EXPECT_EQ(options.ssl, row.ssl);
        EXPECT_EQ(options.ssl_key_file, row.key);
        EXPECT_EQ(options.ssl_cert_file, row.cert);
        EXPECT_EQ(options.help, row.help);
    }

    const std::vector<std::vector<std::string>> refused = {
        {"--foo"},
        {"-x"},
        {"-b"},
        {"-p"},
        {"-p", "x"},
        {"-p", "80x"},
        {"-p", ""},
        {"--port=99999999999"},
        {"-s1"},
        {"--ssl=yes"},
        {"--unknown", "-h"},
        {"--ssl-key-file"},
    };
    for (const auto& args : refused) {
        EXPECT_THROW(servix::parse_options(args), std::invalid_argument) << ::testing::PrintToString(args);
    }
}

// A port that is taken while the object lives.
struct BusyPort {
    BusyPort() : acceptor(qz::io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
};

TEST_F(ServixTest, RunAppliesBindAndLetsTheConfiguredPortWin) {
    const BusyPort busy;
    std::vector<std::string> args = {"judge", "-b", "127.0.0.1", "-p", std::to_string(busy.port())};
    HttpReply reply;
    qz::ProgramResult other_address;
    unsigned short port = 0;
    qz::run_task([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        bool served = false;
        asio::co_spawn(executor, server_.run(0, args), [&](std::exception_ptr) { served = true; });
        while (server_.port() == 0 && !served) {
            co_await qz::sleep_for(1ms);
        }
        port = server_.port();
        if (!served) {
            reply = co_await request(url(port, "/"));
            const std::vector<std::string> elsewhere = {"--stderr", "/dev/null", "-o", "/dev/null",
                                                        "http://127.0.0.2:" + std::to_string(port) + "/"};
            other_address = co_await curl(elsewhere);
            server_.stop();
        }
        while (!served) {
            co_await qz::sleep_for(1ms);
        }
    }());
    ASSERT_NE(port, 0) << "the server did not listen";
    EXPECT_NE(port, busy.port()) << "the configured port (0: any) wins over -p";
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(other_address.exit_code, 0) << "bound to 127.0.0.1 only";
    EXPECT_EQ(read_lines(log_path()).at(0),
              "[development] Servix is ready to lead at http://127.0.0.1:" + std::to_string(port));
}

// Runs the server with `args` and tells whether run() raised; a server that listens instead
// is stopped at once.
bool run_fails(servix::Server& server, int port, std::vector<std::string> args) {
    bool failed = false;
    qz::run_task([&]() -> awaitable<void> {
        bool done = false;
        asio::co_spawn(co_await asio::this_coro::executor, server.run(port, args), [&](std::exception_ptr e) {
            failed = e != nullptr;
            done = true;
        });
        while (!done) {
            if (server.port() != 0) {
                server.stop();
            }
            co_await qz::sleep_for(1ms);
        }
    }());
    return failed;
}

TEST_F(ServixTest, RunRefusesBadOptionsAndBusyPorts) {
    const BusyPort busy;
    // The argument lists as the command line leaves them (its own "--" already taken out).
    const std::vector<std::pair<int, std::vector<std::string>>> table = {
        {0, {"--foo"}}, {0, {"-p", "x"}}, {0, {"-b"}}, {busy.port(), {"-b", "127.0.0.1"}}, {70000, {}},
    };
    for (const auto& [port, args] : table) {
        EXPECT_TRUE(run_fails(server_, port, args)) << port << " " << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(run_fails(server_, 0, {"judge", "-b", "127.0.0.1", "--", "--foo"}))
        << "words after a second -- are not ours";
}

TEST_F(ServixTest, HelpStopsWithTheSummaryAndStatusZero) {
    std::vector<std::string> args = {"-h", "--unknown"};
    const qz::Stop stop = qz::test::stop_of([&] { qz::run_task(server_.run(0, args)); });
    EXPECT_EQ(stop, qz::Stop{.text = servix::option_summary()});
    for (const char* option : {"-b HOST", "--bind HOST", "-p PORT", "--port PORT", "-s", "--ssl", "--ssl-key-file FILE",
                               "--ssl-cert-file FILE", "-h", "--help"}) {
        EXPECT_NE(stop.text.find(option), std::string::npos) << option;
    }
    EXPECT_FALSE(qz::test::exists(log_path()) && !read_lines(log_path()).empty()) << "help ends before listening";
}

// The stop of an interrupt leaves the event loop from the signal's handler, with the server's
// own task and this test's task still suspended: the loop cannot be run again, so the test
// runs in a child process of its own.
TEST_F(ServixTest, InterruptLogsTheRestLineAndStopsWithZero) {
    EXPECT_EXIT(
        {
            try {
                qz::run_task([&]() -> awaitable<void> {
                    auto executor = co_await asio::this_coro::executor;
                    asio::co_spawn(executor, server_.serve(local_options()), [](std::exception_ptr) { std::_Exit(5); });
                    while (server_.port() == 0) {
                        co_await qz::sleep_for(1ms);
                    }
                    ::kill(::getpid(), SIGINT);
                    co_await qz::sleep_for(10s);
                    std::_Exit(6);
                }());
            } catch (const qz::Stop& stop) {
                std::_Exit(stop == qz::Stop{} ? 0 : 7);
            }
            std::_Exit(8);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = read_lines(log_path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Servix is going to take a rest!");
}

class ServixInterruptHookTest : public ServixTest {
protected:
    ServixInterruptHookTest() : ServixTest(hooked(&interrupts_)) {}
    static servix::Config hooked(int* count) {
        servix::Config config;
        config.on_interrupt = [count] { ++*count; };
        return config;
    }
    int interrupts_ = 0;
};

TEST_F(ServixInterruptHookTest, InterruptStopsTheServer) {
    // The server must stop by itself: with_server's own stop() comes only after the client.
    bool stopped_by_signal = false;
    with_server(server_, local_options(), [&](unsigned short) -> awaitable<void> {
        ::kill(::getpid(), SIGINT);
        for (int i = 0; i < 5000 && server_.port() != 0; ++i) {
            co_await qz::sleep_for(1ms);
        }
        stopped_by_signal = server_.port() == 0;
    });
    EXPECT_TRUE(stopped_by_signal);
    EXPECT_EQ(interrupts_, 1);
    const auto lines = read_lines(log_path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Servix is going to take a rest!");
}

// Connects a raw socket and sends `text`, leaving the connection open.
awaitable<tcp::socket> send_raw(unsigned short port, const std::string& text) {
    tcp::socket socket{co_await asio::this_coro::executor};
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    co_return socket;
}

// What the server sent on a connection until it closed it.
struct Received {
    std::string text;
    bool closed = false;  // false: still open when the wait ended
};

// Reads what the server sends until it closes `socket`, for at most `limit`.
awaitable<Received> read_until_closed(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(limit);
    bool timed_out = false;
    timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
            timed_out = true;
            socket.cancel();
        }
    });
    Received received;
    char piece[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        received.text.append(piece, n);
        if (ec) {
            break;
        }
    }
    timer.cancel();
    received.closed = !timed_out;
    co_return received;
}

// Waits up to `limit` for the server to close `socket` without a reply; true when it did.
awaitable<bool> closed_within(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    const Received received = co_await read_until_closed(socket, limit);
    co_return received.closed&& received.text.empty();
}

// Has `timer` cancel the reads on `socket` once `limit` has passed; the caller keeps the timer
// through the reads it bounds.
void cancel_after(asio::steady_timer& timer, tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    timer.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) {
            socket.cancel();
        }
    });
}

// Reads what the server sends on `socket` until it holds `end`, the connection closes or `limit`
// has passed.
awaitable<std::string> read_until(tcp::socket& socket, const std::string& end,
                                  std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    cancel_after(timer, socket, limit);
    std::string text;
    char piece[4096];
    while (text.find(end) == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        text.append(piece, n);
        if (ec) {
            break;
        }
    }
    timer.cancel();
    co_return text;
}

// The status of the reply that `text` begins with; 0 when it begins with none.
int status_of(const std::string& text) {
    return text.starts_with("HTTP/1.1 ") && text.size() >= 12 ? std::stoi(text.substr(9, 3)) : 0;
}

// The server's end of the connection `client`: the descriptor of this process whose local and
// peer addresses are the client's the other way round; -1 once the server has closed it.
int server_end(const tcp::socket& client) {
    const tcp::endpoint near = client.local_endpoint();
    const tcp::endpoint far = client.remote_endpoint();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        tcp::endpoint local;
        tcp::endpoint peer;
        auto local_size = static_cast<socklen_t>(local.capacity());
        auto peer_size = static_cast<socklen_t>(peer.capacity());
        if (::getsockname(fd, local.data(), &local_size) != 0 || ::getpeername(fd, peer.data(), &peer_size) != 0 ||
            local_size != near.size() || peer_size != near.size()) {
            continue;
        }
        local.resize(local_size);
        peer.resize(peer_size);
        if (local == far && peer == near) {
            return fd;
        }
    }
    return -1;
}

// Writes `text` on `client` and waits until the server has read all of it off its socket, so
// that the server's next read holds only what is written after. False when the write failed or
// the server has closed the connection.
awaitable<bool> write_and_wait_taken(tcp::socket& client, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return false;
    }
    const int fd = server_end(client);
    if (fd < 0) {
        co_return false;
    }
    const auto limit = std::chrono::steady_clock::now() + 30s;
    int unread = 0;
    while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        if (std::chrono::steady_clock::now() > limit) {
            throw std::runtime_error("the server left " + std::to_string(unread) + " bytes unread");
        }
        co_await qz::sleep_for(1ms);
    }
    co_return true;
}

TEST_F(ServixTest, StalledClientsDoNotHoldOthersAndStopClosesThem) {
    HttpReply reply;
    // Kept open past stop(): only the server can end these connections before the 30 s read
    // timeout.
    std::vector<tcp::socket> held;
    const auto started = std::chrono::steady_clock::now();
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        held.push_back(co_await send_raw(port, "GET / HTTP/1.1\r\nHo"));
        held.push_back(co_await send_raw(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
        held.push_back(co_await send_raw(port, ""));
        reply = co_await request("--max-time", "10", url(port, "/"));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "stop() left connections open";
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "qzjudger is alive!");
}

class ServixTimeoutTest : public ServixTest {
protected:
    ServixTimeoutTest() : ServixTest(impatient()) {}
    static servix::Config impatient() {
        servix::Config config;
        config.read_timeout = 300ms;
        return config;
    }
};

TEST_F(ServixTimeoutTest, StalledConnectionsAreDroppedAfterTheReadTimeout) {
    bool half_closed = false;
    bool body_closed = false;
    bool idle_closed = false;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        tcp::socket half = co_await send_raw(port, "GET / HTTP/1.1\r\nHo");
        tcp::socket no_body = co_await send_raw(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
        tcp::socket idle = co_await send_raw(port, "");
        half_closed = co_await closed_within(half, 5s);
        body_closed = co_await closed_within(no_body, 5s);
        idle_closed = co_await closed_within(idle, 5s);
    });
    EXPECT_TRUE(half_closed);
    EXPECT_TRUE(body_closed);
    EXPECT_TRUE(idle_closed);
}

// At most two connections open at once.
class ServixCapTest : public ServixTest {
protected:
    ServixCapTest() : ServixTest(capped()) {}
    static servix::Config capped() {
        servix::Config config;
        config.max_connections = 2;
        return config;
    }
};

// Past the cap, the connection that has waited longest for a request makes room: one that never
// sent a byte, or one idle after its reply. One whose request is being read is left alone; while
// every connection is busy a new one waits, and is served once one falls idle. (The pauses only
// let the server take in what was sent; nothing is timed.)
TEST_F(ServixCapTest, PastTheCapTheLongestIdleConnectionMakesRoomAndBusyOnesAreLeftAlone) {
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string get_and_close = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string begun = "GET / HTTP/1.1\r\nHo";
    std::string kept_first;
    Received third;
    Received silent;
    bool queued_served_early = true;
    Received kept_second;
    Received queued;
    Received busy;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        // Two open: one that never sends a byte, then one kept alive after a request, which then
        // begins its next request.
        tcp::socket silent_socket = co_await send_raw(port, "");
        co_await qz::sleep_for(50ms);
        tcp::socket kept_socket = co_await send_raw(port, get);
        kept_first = co_await read_until(kept_socket, "alive!", 10s);
        co_await qz::sleep_for(50ms);
        co_await asio::async_write(kept_socket, asio::buffer(begun), asio::use_awaitable);
        co_await qz::sleep_for(50ms);
        // A third: the silent one makes room for it.
        tcp::socket third_socket = co_await send_raw(port, get_and_close);
        third = co_await read_until_closed(third_socket, 10s);
        silent = co_await read_until_closed(silent_socket, 10s);

        // Both open connections busy: the next one waits.
        tcp::socket busy_socket = co_await send_raw(port, begun);
        co_await qz::sleep_for(50ms);
        tcp::socket queued_socket = co_await send_raw(port, get_and_close);
        bool queued_done = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> awaitable<void> {
                queued = co_await read_until_closed(queued_socket, 10s);
                queued_done = true;
            },
            asio::detached);
        co_await qz::sleep_for(200ms);
        queued_served_early = queued_done;
        // The kept one's request ends: it is answered, falls idle and makes room.
        co_await asio::async_write(kept_socket, asio::buffer(std::string("st: x\r\n\r\n")), asio::use_awaitable);
        kept_second = co_await read_until_closed(kept_socket, 10s);
        while (!queued_done) {
            co_await qz::sleep_for(1ms);
        }
        co_await asio::async_write(busy_socket, asio::buffer(std::string("st: x\r\nConnection: close\r\n\r\n")),
                                   asio::use_awaitable);
        busy = co_await read_until_closed(busy_socket, 10s);
    });
    EXPECT_EQ(status_of(kept_first), 200);
    EXPECT_EQ(status_of(third.text), 200);
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.text, "") << "closed unanswered";
    EXPECT_FALSE(queued_served_early) << "no connection was free for it";
    EXPECT_EQ(status_of(kept_second.text), 200) << "a request being read is not closed for room";
    EXPECT_TRUE(kept_second.closed) << "idle after its reply, it made room";
    EXPECT_EQ(status_of(queued.text), 200);
    EXPECT_EQ(status_of(busy.text), 200);
}

// Over TLS, a connection that has sent nothing yet waits for its handshake: it makes room too.
TEST_F(ServixCapTest, ASilentConnectionBeforeItsTlsHandshakeMakesRoom) {
    const TlsFiles tls(temp_);
    servix::Options options = local_options();
    options.ssl = true;
    options.ssl_key_file = tls.key;
    options.ssl_cert_file = tls.cert;
    HttpReply reply;
    Received oldest;
    with_server(server_, options, [&](unsigned short port) -> awaitable<void> {
        tcp::socket first = co_await send_raw(port, "");
        co_await qz::sleep_for(50ms);
        tcp::socket second = co_await send_raw(port, "");
        co_await qz::sleep_for(50ms);
        reply = co_await request("--max-time", "10", "--cacert", tls.cert, url(port, "/", "https"));
        oldest = co_await read_until_closed(first, 10s);
    });
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(oldest.closed);
    EXPECT_EQ(oldest.text, "");
}

// A body is taken from what the header read left over and then from the socket: two requests
// arriving in one piece, and a body arriving in two, each keep exactly their own bytes.
TEST_F(ServixTest, PipelinedBodiesAndBodiesInPiecesKeepTheirBounds) {
    std::string received;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        const auto post = [](const std::string& head_extra, std::size_t length) {
            return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + head_extra +
                   "\r\n";
        };
        tcp::socket socket = co_await send_raw(port, post("", 5) + "first" + post("", 6) + "second");
        co_await asio::async_write(socket, asio::buffer(post("Connection: close\r\n", 6) + "thi"), asio::use_awaitable);
        co_await qz::sleep_for(50ms);
        co_await asio::async_write(socket, asio::buffer(std::string("rd!")), asio::use_awaitable);
        char piece[4096];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                break;
            }
            received.append(piece, n);
        }
    });
    std::vector<std::string> bodies;
    for (std::size_t at = received.find("\r\n\r\n"); at != std::string::npos; at = received.find("\r\n\r\n", at)) {
        at += 4;
        const std::size_t end = received.find("HTTP/1.1 ", at);
        bodies.push_back(received.substr(at, end == std::string::npos ? end : end - at));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"POST /echo /echo body:first type:none",
                                                "POST /echo /echo body:second type:none",
                                                "POST /echo /echo body:third! type:none"}));
}

// Requests that are no valid HTTP get 400, a header block over the limit 431; the reply comes
// before the connection closes, and the request log names what could be read of the request.
TEST_F(ServixTest, MalformedRequestsGet400AndOversizedHeaders431BeforeTheConnectionCloses) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string big(9000, 'a');
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string logged;  // status, method and target of its request-log line
    };
    const std::vector<Case> table = {
        {"no version", "GET /\r\nHost: x\r\n\r\n", 400, "400 - -"},
        {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, "400 - -"},
        {"control character in the target", "GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 - -"},
        {"blank in the method", "G T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 - -"},
        {"not HTTP at all", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400, "400 - -"},
        {"bad field name", "GET / HTTP/1.1\r\nBad Field: x\r\n\r\n", 400, "400 GET /"},
        {"length not a number", post + "Content-Length: 12x\r\n\r\n", 400, "400 POST /echo"},
        {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400, "400 POST /echo"},
        {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "400 POST /echo"},
        {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400, "400 POST /echo"},
        {"chunk size not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400, "400 POST /echo"},
        {"chunk not ended", chunked + "3\r\nabcdef\r\n0\r\n\r\n", 400, "400 POST /echo"},
        {"chunk size over 64 bits", chunked + "10000000000000000\r\nabc\r\n", 400, "400 POST /echo"},
        {"header over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431, "431 GET /"},
        {"request line over the limit", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, "431 - -"},
        {"header over the limit, unfinished", "POST /echo HTTP/1.1\r\nX-Big: " + big, 431, "431 POST /echo"},
    };
    std::vector<Received> replies;
    HttpReply after;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        for (const auto& row : table) {
            tcp::socket socket = co_await send_raw(port, row.request);
            replies.push_back(co_await read_until_closed(socket, 10s));
        }
        after = co_await request(url(port, "/"));
    });
    ASSERT_EQ(replies.size(), table.size());
    std::vector<std::string> expected_log;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        const Received& reply = replies[i];
        EXPECT_TRUE(reply.closed) << "the server closes the connection after its reply";
        const std::string status_line = reply.text.substr(0, reply.text.find("\r\n"));
        EXPECT_EQ(status_line.substr(0, 13), "HTTP/1.1 " + std::to_string(table[i].status) + " ") << reply.text;
        EXPECT_NE(reply.text.find("\r\nConnection: close\r\n"), std::string::npos) << reply.text;
        EXPECT_NE(reply.text.find("\r\nX-Powered-By: Servix\r\n"), std::string::npos) << reply.text;
        EXPECT_NE(reply.text.find("<html>"), std::string::npos) << reply.text;
        expected_log.push_back(table[i].logged);
    }
    EXPECT_EQ(after.status, 200) << "the server goes on serving";
    expected_log.push_back("200 GET /");
    const auto lines = read_lines(log_path());
    EXPECT_EQ(request_lines(lines), expected_log);
    EXPECT_EQ(lines.size(), expected_log.size() + 1) << "one ready line, one line per request";
}

// The header limit holds for the whole header block however it arrives. The parser checks its
// limit against the bytes it has not yet taken, and it takes whole fields as they come: blocks
// of small fields slipped past it whenever the reads happened to end between fields, or when
// the block ended inside the read that took it past the limit.
TEST_F(ServixTest, TheHeaderLimitHoldsForTheWholeBlockHoweverItArrives) {
    struct Case {
        int first;  // the fields are X<first>: v, X<first + 1>: v, ...
        int fields;
        int per_write;  // fields per write, each read by the server before the next; 0: all in one
        int status;
    };
    const std::vector<Case> table = {
        {1, 1849, 0, 431},      // 17 KiB
        {100, 1000, 0, 431},    // 9 KiB, whose reads ended between fields
        {1, 1849, 40, 431},     // in writes of whole fields
        {100, 1000, 40, 431},   //
        {100, 1000, 900, 431},  // 8,145 bytes in the first write, 9,146 in all: the block ends in the second
        {100, 905, 900, 431},   // 8,196 in all
        {100, 904, 900, 200},   // 8,186 in all
        {1, 700, 0, 200},       // 6 KiB
        {1, 700, 40, 200},
    };
    std::vector<Received> replies;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        for (const auto& row : table) {
            std::string text = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
            // Each write but the last ends one byte into a field: the parser has what it needs to
            // take the fields before, and keeps back too little to look for the end of the block.
            std::vector<std::size_t> ends;
            for (int i = 0; i < row.fields; ++i) {
                if (row.per_write != 0 && i > 0 && i % row.per_write == 0) {
                    ends.push_back(text.size() + 1);
                }
                text += "X" + std::to_string(row.first + i) + ": v\r\n";
            }
            text += "\r\n";
            ends.push_back(text.size());
            tcp::socket socket = co_await send_raw(port, "");
            std::size_t from = 0;
            for (const std::size_t end : ends) {
                if (!co_await write_and_wait_taken(socket, std::string_view(text).substr(from, end - from))) {
                    break;  // refused before the end
                }
                from = end;
            }
            replies.push_back(co_await read_until_closed(socket, 10s));
        }
    });
    ASSERT_EQ(replies.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::to_string(table[i].fields) + " fields from X" + std::to_string(table[i].first) + ", " +
                     std::to_string(table[i].per_write) + " per write");
        EXPECT_EQ(status_of(replies[i].text), table[i].status) << replies[i].text.substr(0, 200);
        EXPECT_TRUE(replies[i].closed);
    }
}

// A chunked body's lines hold at most 4 KiB (the size and its extensions), its trailer block at
// most 8 KiB, whether they come in one write or in pieces that the server reads one by one; the
// server waits for neither past its limit. Below the limits the body is served.
TEST_F(ServixTest, ChunkLinesAndTrailersKeepTheirLimitsHoweverTheyArrive) {
    constexpr std::size_t line_limit = 4096;
    constexpr std::size_t trailer_limit = 8192;
    // A chunk line of `size` that is `length` bytes long, padded with an extension.
    const auto line = [](const std::string& size, std::size_t length) {
        return size + ";" + std::string(length - size.size() - 1, 'e') + "\r\n";
    };
    // A trailer block of `length` bytes: one field and the empty line.
    const auto trailer = [](std::size_t length) { return "X-T: " + std::string(length - 9, 'v') + "\r\n\r\n"; };
    std::string small_fields;
    for (int i = 0; small_fields.size() <= trailer_limit; ++i) {
        small_fields += "T" + std::to_string(i) + ": v\r\n";
    }
    const std::string hello = "5\r\nhello\r\n";
    struct Case {
        std::string name;
        std::string body;  // the chunked body as sent
        int status;
        std::string echoed;  // the body the handler saw, when served
    };
    const std::vector<Case> table = {
        {"a first line at the limit", line("5", line_limit) + "hello\r\n0\r\n\r\n", 200, "hello"},
        {"a first line over the limit", line("5", line_limit + 1) + "hello\r\n0\r\n\r\n", 400, ""},
        {"a later line at the limit", hello + line("1", line_limit) + "!\r\n0\r\n\r\n", 200, "hello!"},
        {"a later line over the limit", hello + line("1", line_limit + 1) + "!\r\n0\r\n\r\n", 400, ""},
        {"a last line at the limit", hello + line("0", line_limit) + "\r\n", 200, "hello"},
        {"a last line over the limit", hello + line("0", line_limit + 1) + "\r\n", 400, ""},
        {"a line that never ends", hello + "1;" + std::string(4 * line_limit, 'e'), 400, ""},
        {"no trailer", hello + "0\r\n\r\n", 200, "hello"},
        {"a trailer at the limit", hello + "0\r\n" + trailer(trailer_limit), 200, "hello"},
        {"a trailer over the limit", hello + "0\r\n" + trailer(trailer_limit + 1), 431, ""},
        {"a last line at the limit and a trailer at the limit", hello + line("0", line_limit) + trailer(trailer_limit),
         200, "hello"},
        {"a trailer of small fields over the limit", hello + "0\r\n" + small_fields + "\r\n", 431, ""},
        {"a trailer that never ends", hello + "0\r\nX-T: " + std::string(4 * trailer_limit, 'v'), 431, ""},
    };
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    constexpr std::size_t piece = 1000;
    std::vector<Received> whole;
    std::vector<Received> in_pieces;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        for (const auto& row : table) {
            tcp::socket at_once = co_await send_raw(port, head + row.body);
            whole.push_back(co_await read_until_closed(at_once, 30s));
            tcp::socket pieces = co_await send_raw(port, head);
            for (std::size_t from = 0; from < row.body.size(); from += piece) {
                if (!co_await write_and_wait_taken(pieces, std::string_view(row.body).substr(from, piece))) {
                    break;  // refused before the end
                }
            }
            in_pieces.push_back(co_await read_until_closed(pieces, 30s));
        }
    });
    ASSERT_EQ(whole.size(), table.size());
    ASSERT_EQ(in_pieces.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        for (const Received* reply : {&whole[i], &in_pieces[i]}) {
            EXPECT_EQ(status_of(reply->text), table[i].status) << reply->text.substr(0, 300);
            EXPECT_TRUE(reply->closed);
            if (table[i].status == 200) {
                EXPECT_TRUE(reply->text.ends_with("\r\n\r\nPOST /echo /echo body:" + table[i].echoed + " type:none"))
                    << reply->text;
            }
        }
    }
}

// An exception of the server's owner: what the owner's hooks let through.
struct OwnersError {
    std::string what;
};

class ServixOwnerTest : public ServixTest {
protected:
    ServixOwnerTest() : ServixTest(owned(&taken_)) {
        server_.post("/owners",
                     [](const servix::Request& request) -> std::string { throw OwnersError{request.body.text()}; });
    }
    static servix::Config owned(std::vector<std::string>* taken) {
        servix::Config config;
        config.owner_exception = [](const std::exception_ptr& failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const OwnersError&) {
                return true;
            } catch (...) {
                return false;
            }
        };
        config.on_owner_exception = [taken](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const OwnersError& error) {
                taken->push_back(error.what);
            }
        };
        return config;
    }
    std::vector<std::string> taken_;
};

TEST_F(ServixOwnerTest, TheOwnersExceptionsPassTheErrorPageAndGoToTheOwner) {
    qz::ProgramResult owners;
    HttpReply boom;
    HttpReply after;
    std::vector<std::string> taken_at_reply;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        const std::vector<std::string> args = {"--data-binary", "first", url(port, "/owners")};
        owners = co_await curl(args);
        taken_at_reply = taken_;
        boom = co_await request("--data-binary", "{}", url(port, "/boom"));
        after = co_await request(url(port, "/"));
    });
    // The connection ended without a reply: curl reports an empty reply (52).
    EXPECT_EQ(owners.exit_code, 52) << owners.output;
    EXPECT_EQ(owners.output, "");
    EXPECT_EQ(taken_at_reply, std::vector<std::string>{"first"}) << "taken before the connection closed";
    EXPECT_EQ(taken_, std::vector<std::string>{"first"});
    EXPECT_EQ(boom.status, 500) << "other errors are still the request's";
    EXPECT_EQ(after.status, 200);

    // Neither an "Exception: " line nor a request line for the owner's exception.
    const auto lines = read_lines(log_path());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "Exception: bad report");
    EXPECT_EQ(request_lines({lines[2], lines[3]}), (std::vector<std::string>{"500 POST /boom", "200 GET /"}));
}

TEST_F(ServixTest, WithoutTheOwnersHooksEveryHandlerExceptionIsAnswered500) {
    server_.post("/owners", [](const servix::Request&) -> std::string { throw OwnersError{"x"}; });
    HttpReply reply;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        reply = co_await request("--data-binary", "x", url(port, "/owners"));
    });
    EXPECT_EQ(reply.status, 500);
    const auto lines = read_lines(log_path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Exception: unknown error");
}

// The text of a handler's error may quote the request: it is written as one line.
TEST_F(ServixTest, AnExceptionLineStaysOneLine) {
    server_.post("/quote", [](const servix::Request& request) -> std::string {
        throw std::runtime_error("refused \"" + request.body.text() + "\"");
    });
    HttpReply reply;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        reply = co_await request("--data-binary", "a\n2024-05-01 08:00:00 UTC 200 GET /forged 1.0ms\r\tz\x7f",
                                 url(port, "/quote"));
    });
    EXPECT_EQ(reply.status, 500);
    const auto lines = read_lines(log_path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"(Exception: refused "a\n2024-05-01 08:00:00 UTC 200 GET /forged 1.0ms\r\tz\u007f")");
    EXPECT_EQ(request_lines({lines[2]}), std::vector<std::string>{"500 POST /quote"});
}

// A body must keep a minimum average rate once its grace period is over: here 16 KiB/s after
// one second.
class ServixBodyTest : public ServixTest {
protected:
    ServixBodyTest() : ServixTest(paced()) {}
    static servix::Config paced() {
        servix::Config config;
        config.body_grace = 1s;
        config.body_min_rate = 16 * 1024;
        // Large enough that an announced length could not be reserved at all.
        config.body_limit = std::size_t{1} << 60;
        return config;
    }
};

struct Dripped {
    Received reply;
    bool stopped_by_server = false;  // the server closed the connection while the body was sent
};

// Sends `head`, then `piece` after every `pause`, until the server closes the connection or the
// piece is sent `count` times; then `tail`, and the end of the client's sending. Returns what
// the server answers.
awaitable<Dripped> send_paced(unsigned short port, const std::string& head, const std::string& piece, int count,
                              std::chrono::milliseconds pause, const std::string& tail = "") {
    tcp::socket socket = co_await send_raw(port, head);
    Dripped result;
    bool closed = false;
    bool reading = true;
    // The server may answer or close at any time: its side is watched while the body goes out.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> awaitable<void> {
            result.reply = co_await read_until_closed(socket, 60s);
            closed = result.reply.closed;
            reading = false;
        },
        asio::detached);
    for (int i = 0; i < count && !closed; ++i) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            closed = true;
            break;
        }
        co_await qz::sleep_for(pause);
    }
    result.stopped_by_server = closed;
    if (!closed) {
        co_await asio::async_write(socket, asio::buffer(tail), asio::use_awaitable);
        socket.shutdown(tcp::socket::shutdown_send);
    }
    while (reading) {
        co_await qz::sleep_for(1ms);
    }
    co_return result;
}

TEST_F(ServixBodyTest, ABodyThatFallsBelowTheMinimumRateIsDroppedUnanswered) {
    Dripped with_length;
    Dripped chunked;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        // A byte every 10 ms for up to 20 s: well within the read timeout, far below the rate.
        with_length = co_await send_paced(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "a",
                                          2000, 10ms);
        chunked = co_await send_paced(port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                                      "1\r\na\r\n", 2000, 10ms);
    });
    for (const Dripped* dripped : {&with_length, &chunked}) {
        SCOPED_TRACE(dripped == &chunked ? "chunked" : "with length");
        EXPECT_TRUE(dripped->stopped_by_server);
        EXPECT_EQ(dripped->reply.text, "") << "dropped without a reply";
    }
    EXPECT_EQ(request_lines(read_lines(log_path())), std::vector<std::string>{});
}

TEST_F(ServixBodyTest, ABodyThatKeepsTheRateOrComesWithinTheGracePeriodIsServed) {
    const std::string piece(32 * 1024, 'b');
    const std::string expected_body = "POST /echo /echo body:" + std::string(60 * piece.size(), 'b') + " type:none";
    const std::string chunk = "8000\r\n" + piece + "\r\n";
    Dripped with_length;
    Dripped chunked;
    Dripped late_start;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        // 32 KiB every 20 ms, past the grace period: about a hundred times the minimum rate.
        const std::string length = std::to_string(60 * piece.size());
        with_length = co_await send_paced(
            port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n", piece, 60, 20ms);
        chunked = co_await send_paced(port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                                      chunk, 60, 20ms, "0\r\n\r\n");
        // Nothing for a tenth of the grace period, then the whole body.
        late_start = co_await send_paced(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "", 1,
                                         100ms, "hello");
    });
    for (const Dripped* sent : {&with_length, &chunked}) {
        SCOPED_TRACE(sent == &chunked ? "chunked" : "with length");
        EXPECT_FALSE(sent->stopped_by_server);
        const HttpReply reply = parse_reply(sent->reply.text);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, expected_body);
    }
    EXPECT_EQ(parse_reply(late_start.reply.text).body, "POST /echo /echo body:hello type:none");
}

// A body grows as its bytes arrive: an announced length alone takes no memory beyond the budget
// and no disk (this one goes to a file), or a length far beyond what the system could give would
// end the connection at its header.
TEST_F(ServixBodyTest, AnAnnouncedLengthIsNotReservedUpFront) {
    Dripped sent;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        const std::string petabyte = std::to_string(std::uint64_t{1} << 50);
        sent = co_await send_paced(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + petabyte + "\r\n\r\n",
                                   std::string(64 * 1024, 'c'), 128, 0ms);
    });
    EXPECT_FALSE(sent.stopped_by_server) << "all 8 MiB were taken";
}

std::string post_head(std::size_t length, const std::string& extra = "", const std::string& path = "/echo") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
           "\r\n";
}

std::string chunked_head(const std::string& path, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n";
}

// `text` as chunks of at most `size` bytes, and the last chunk.
std::string chunked(const std::string& text, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += size) {
        const std::string piece = text.substr(at, size);
        char length[32];
        std::snprintf(length, sizeof length, "%zx", piece.size());
        out += std::string(length) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A text of `size` bytes that is no run of one byte, so that a misplaced piece shows.
std::string patterned(std::size_t size, char first = 'a') {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(first + (i / 1000) % 20);
    }
    return text;
}

// What the server has sent on `socket` within `limit`, the connection left open.
awaitable<std::string> sent_within(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    cancel_after(timer, socket, limit);
    std::string text;
    char piece[4096];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    text.append(piece, n);
    timer.cancel();
    co_return text;
}

// The descriptors of this process open on files in `folder`.
std::vector<int> descriptors_in(const std::string& folder) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(folder + "/")) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

// What a handler sees of the temporary files: for each, its mode, its links and whether its
// bytes hold `plain`.
std::string describe_files(const std::string& folder, const std::string& plain) {
    std::string text;
    for (const int fd : descriptors_in(folder)) {
        struct stat info {};
        ::fstat(fd, &info);
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        char line[96];
        std::snprintf(line, sizeof line, "[mode %o links %lu size %zu %s]", info.st_mode & 07777,
                      static_cast<unsigned long>(info.st_nlink), bytes.size(),
                      bytes.find(plain) == std::string::npos ? "ciphered" : "PLAIN");
        text += line;
    }
    return text;
}

// Bodies share 64 KiB of memory and 256 KiB of temporary files here. "/where" answers where its
// body was kept ("memory" or "file"), what the temporary files look like from inside, and the
// body itself after a "|".
class ServixSpillTest : public ServixTest {
protected:
    explicit ServixSpillTest(std::size_t cap = std::numeric_limits<std::size_t>::max()) : ServixTest(spilling(cap)) {
        server_.post("/where", [this](const servix::Request& request) {
            const std::string text = request.body.text();
            return std::string(request.body.in_file() ? "file" : "memory") + " " +
                   describe_files(bodies(), text.substr(0, 4096)) + "|" + text;
        });
    }
    static servix::Config spilling(std::size_t cap) {
        servix::Config config;
        config.body_budget = 64 * 1024;
        config.body_disk_budget = 256 * 1024;
        config.max_connections = cap;
        return config;
    }

    // Posts `head` and `body` on a connection of its own (closed after the reply) and reads the
    // reply.
    static awaitable<Received> post(unsigned short port, const std::string& head, const std::string& body) {
        tcp::socket socket = co_await send_raw(port, head + body);
        co_return co_await read_until_closed(socket, 30s);
    }
};

// One body after the other, each alone: in memory while it fits the budget, in a file past it
// (one of announced length at once, a chunked one from the piece that passes it); the memory and
// disk a body took are free again for the next, and no file is left open after a reply.
TEST_F(ServixSpillTest, BodiesPastTheMemoryBudgetGoToAnUnlinkedCipheredFileAndAllAreServed) {
    struct Case {
        std::string name;
        std::size_t size;
        bool chunked;
        std::string where;
    };
    const std::vector<Case> cases{
        {"fits", 48 * 1024, false, "memory"},
        {"fits again: the room was given back", 48 * 1024, false, "memory"},
        {"the whole budget", 64 * 1024, false, "memory"},
        {"past the budget", 64 * 1024 + 1, false, "file"},
        {"chunked within the budget", 60 * 1024, true, "memory"},
        {"chunked past the budget", 100 * 1024, true, "file"},
        {"most of the disk", 200 * 1024, false, "file"},
        {"most of the disk again: the disk was given back", 200 * 1024, false, "file"},
        {"chunked, most of the disk", 250 * 1024, true, "file"},
        {"after them, in memory again", 64 * 1024, true, "memory"},
    };
    std::vector<Received> replies;
    std::vector<std::size_t> open_after;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        for (const Case& c : cases) {
            // Made before the co_await: g++ 12 mishandles temporaries of a conditional inside one.
            const std::string body = patterned(c.size);
            const std::string head = c.chunked ? chunked_head("/where", "Connection: close\r\n")
                                               : post_head(c.size, "Connection: close\r\n", "/where");
            const std::string payload = c.chunked ? chunked(body, 10 * 1024) : body;
            replies.push_back(co_await post(port, head, payload));
            open_after.push_back(descriptors_in(bodies()).size());
        }
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const HttpReply reply = parse_reply(replies[i].text);
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        const std::string where = reply.body.substr(0, reply.body.find('|'));
        if (c.where == "memory") {
            EXPECT_EQ(where, "memory ");
        } else {
            EXPECT_EQ(where, "file [mode 600 links 0 size " + std::to_string(c.size) + " ciphered]");
        }
        EXPECT_TRUE(reply.body.substr(reply.body.find('|') + 1) == patterned(c.size)) << "the body as sent";
        EXPECT_EQ(open_after[i], 0u) << "the file is closed once the reply is sent";
    }
}

// Past the disk budget, or where the file cannot be written, that one request is answered 500
// with an "Exception: " line, and the server goes on.
TEST_F(ServixSpillTest, ABodyTheFilesCannotTakeIsAnswered500AndTheServerGoesOn) {
    std::vector<Received> replies;
    Received after;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        const std::string big = patterned(300 * 1024);
        replies.push_back(co_await post(port, post_head(big.size(), "", "/where"), big));
        replies.push_back(co_await post(port, chunked_head("/where"), chunked(big, 16 * 1024)));
        // A file past this size cannot grow: a full disk, as the writes see it.
        rlimit old_limit{};
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_limit;
        small.rlim_cur = 100 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        const std::string larger = patterned(150 * 1024);
        replies.push_back(co_await post(port, post_head(larger.size(), "", "/where"), larger));
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        const std::string small_body = patterned(200 * 1024);
        after = co_await post(port, post_head(small_body.size(), "Connection: close\r\n", "/where"), small_body);
    });
    for (const Received& reply : replies) {
        EXPECT_EQ(status_of(reply.text), 500) << reply.text.substr(0, 200);
        EXPECT_TRUE(reply.closed);
    }
    EXPECT_EQ(status_of(after.text), 200) << after.text.substr(0, 200);
    EXPECT_TRUE(descriptors_in(bodies()).empty());
    const std::vector<std::string> lines = read_lines(log_path());
    std::vector<std::string> exceptions;
    for (const std::string& line : lines) {
        if (line.starts_with("Exception: ")) {
            exceptions.push_back(line);
        }
    }
    ASSERT_EQ(exceptions.size(), 3u);
    EXPECT_NE(exceptions[0].find("262144 bytes"), std::string::npos) << exceptions[0];
    EXPECT_NE(exceptions[2].find("cannot write a temporary file: " + bodies()), std::string::npos) << exceptions[2];
    EXPECT_EQ(request_lines(lines),
              (std::vector<std::string>{"500 POST /where", "500 POST /where", "500 POST /where", "200 POST /where"}));
}

// A body that holds the memory, however slowly it arrives, holds back no other: the others are
// read at once ("100 Continue" included) into files, and every one is served.
TEST_F(ServixSpillTest, ASlowBodyHoldingTheMemoryHoldsBackNoOther) {
    const std::string held = patterned(60 * 1024, 'A');
    const std::string asked = patterned(48 * 1024, 'a');
    const std::string streamed = patterned(30 * 1024, 'k');
    std::string go_on;
    Received answered, chunk_answered, holder;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        const std::string close = "Connection: close\r\n";
        tcp::socket hold = co_await send_raw(port, post_head(held.size(), close, "/where") + held.substr(0, 1000));
        tcp::socket ask =
            co_await send_raw(port, post_head(asked.size(), "Expect: 100-continue\r\n" + close, "/where"));
        go_on = co_await read_until(ask, "\r\n\r\n", 30s);
        co_await asio::async_write(ask, asio::buffer(asked), asio::use_awaitable);
        answered = co_await read_until_closed(ask, 30s);
        chunk_answered = co_await post(port, chunked_head("/where", close), chunked(streamed, 8 * 1024));
        co_await asio::async_write(hold, asio::buffer(held.substr(1000)), asio::use_awaitable);
        holder = co_await read_until_closed(hold, 30s);
    });
    EXPECT_TRUE(go_on.starts_with("HTTP/1.1 100 Continue")) << go_on;
    const HttpReply reply = parse_reply(answered.text);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.starts_with("file ")) << reply.body.substr(0, 100);
    EXPECT_TRUE(reply.body.ends_with("|" + asked));
    const HttpReply chunk_reply = parse_reply(chunk_answered.text);
    EXPECT_TRUE(chunk_reply.body.starts_with("file ")) << chunk_reply.body.substr(0, 100);
    EXPECT_TRUE(chunk_reply.body.ends_with("|" + streamed));
    const HttpReply holder_reply = parse_reply(holder.text);
    EXPECT_TRUE(holder_reply.body.starts_with("memory ")) << holder_reply.body.substr(0, 100);
    EXPECT_TRUE(holder_reply.body.ends_with("|" + held));
}

// At most two connections and files together here.
class ServixSpillCapTest : public ServixSpillTest {
protected:
    ServixSpillCapTest() : ServixSpillTest(2) {}
};

// A temporary file takes a connection's place: an idle connection is closed for it, and while a
// connection and its file fill the cap, a new connection waits to be accepted.
TEST_F(ServixSpillCapTest, ATemporaryFileCountsAsAConnection) {
    const std::string body = patterned(100 * 1024);
    bool idle_closed = false;
    std::string early;
    Received spilled, later;
    with_server(server_, local_options(), [&](unsigned short port) -> awaitable<void> {
        tcp::socket idle = co_await send_raw(port, "");
        tcp::socket spill =
            co_await send_raw(port, post_head(body.size(), "Connection: close\r\n", "/where") + body.substr(0, 1000));
        idle_closed = co_await closed_within(idle, 30s);
        tcp::socket waiting = co_await send_raw(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        early = co_await sent_within(waiting, 300ms);
        co_await asio::async_write(spill, asio::buffer(body.substr(1000)), asio::use_awaitable);
        spilled = co_await read_until_closed(spill, 30s);
        later = co_await read_until_closed(waiting, 30s);
    });
    EXPECT_TRUE(idle_closed) << "the idle connection made room for the file";
    EXPECT_EQ(early, "") << "a connection and its file fill the cap";
    EXPECT_EQ(status_of(spilled.text), 200);
    EXPECT_NE(spilled.text.find("file "), std::string::npos);
    EXPECT_EQ(status_of(later.text), 200) << "accepted once the file was closed";
}

// The raw bytes of the file open on `fd`.
std::string file_bytes(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Two files under one key with the same text: each reads back as written, in pieces of any size,
// and neither holds the text or the other's bytes (an IV of its own); a folder that cannot take
// a file fails with a SpillFailure.
TEST(ServixSpillFile, ReadsBackWhatWasWrittenAndShowsNeitherItNorTheOthersBytes) {
    const TempDir temp;
    const servix::SpillKey key;
    const std::string text = patterned(200 * 1024 + 7);
    servix::SpillFile first(temp.path(), key);
    servix::SpillFile second(temp.path(), key);
    for (servix::SpillFile* file : {&first, &second}) {
        file->write(text.data(), 1000);
        // Through the room, as a socket's read goes there: the whole room.
        const std::span<char> room = file->room();
        std::memcpy(room.data(), text.data() + 1000, room.size());
        file->write_room(room.size());
        const std::size_t in_room = room.size();
        file->write(text.data() + 1000 + in_room, text.size() - 1000 - in_room);
        EXPECT_EQ(file->size(), text.size());
    }
    const std::vector<int> fds = descriptors_in(temp.path());
    ASSERT_EQ(fds.size(), 2u);
    const std::string a = file_bytes(fds[0]);
    const std::string b = file_bytes(fds[1]);
    EXPECT_EQ(a.size(), text.size());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find(text.substr(0, 64)), std::string::npos);
    EXPECT_EQ(b.find(text.substr(100000, 64)), std::string::npos);
    for (const std::size_t piece_size : {std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 20}) {
        servix::SpillFile::Reader reader(second);
        std::string back;
        std::string piece;
        while (reader.next(piece, piece_size)) {
            EXPECT_LE(piece.size(), piece_size);
            back += piece;
        }
        EXPECT_TRUE(back == text) << "pieces of " << piece_size;
    }
    EXPECT_THROW(servix::SpillFile(temp / "missing", key), servix::SpillFailure);
}

TEST(ServixRequestLog, OpensATimeNamedFileUnderLogAndAppends) {
    const TempDir temp;
    const qz::test::ScopedChdir here(temp.path());
    const std::time_t before = std::time(nullptr);
    std::string path;
    {
        servix::RequestLog log = servix::RequestLog::open_new();
        path = log.path();
        log.write_line("first");
    }
    const std::time_t after = std::time(nullptr);
    const qz::Regex name(R"(^log/servix_(\d+)\.log$)");
    const auto match = name.find(path);
    ASSERT_TRUE(match.found) << path;
    EXPECT_GE(std::stol(group(path, match, 1)), before);
    EXPECT_LE(std::stol(group(path, match, 1)), after);
    servix::RequestLog(path).write_line("second");
    EXPECT_EQ(qz::test::read_file(temp / path), "first\nsecond\n");

    std::rename((temp / "log").c_str(), (temp / "log.old").c_str());
    qz::test::write_file(temp / "log", "a file where the folder should be");
    EXPECT_ANY_THROW(servix::RequestLog::open_new());
}

}  // namespace
