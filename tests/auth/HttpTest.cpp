// ClsHttp against a loopback HTTP(S) server that records the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "../net/NetTestSupport.h"
#include "zrimap/auth/Http.h"
#include "zrimap/base/XString.h"

using namespace zr;
using namespace zrtest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

namespace {

// Reads one request and writes `answer` (an empty answer: says nothing until
// the client leaves). Under TLS when given a certificate.
class StubServer {
public:
    explicit StubServer(const std::string& answer, const TestCert* cert = nullptr)
        : m_peer([this, answer, cert](PeerConn& c) {
              if (cert && !c.startTls(*cert)) return;
              std::string line;
              do m_request += line = c.readLine();
              while (line.size() > 2);
              const size_t cl = m_request.find("\r\nContent-Length: ");
              if (cl != std::string::npos) m_request += c.read(std::stoul(m_request.substr(cl + 18)));
              answer.empty() ? void(c.readUntilClosed()) : void(c.write(answer));
          }) {}
    const std::string& request() { return m_peer.join(), m_request; }
    std::string body() { return request().substr(request().find("\r\n\r\n") + 4); }
    std::string header(const std::string& name) {
        size_t p = request().find("\r\n" + name + ": ");
        return p == std::string::npos
                   ? "<none>"
                   : m_request.substr(p + name.size() + 4,
                                      m_request.find("\r\n", p + 2) - p - name.size() - 4);
    }
    int port() const { return m_peer.port(); }

private:
    std::string m_request;
    PeerServer m_peer;
};

std::string answer(int status, const std::string& body,
                   const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

const char* const kToken = "tok-9f8e7d6c5b4a";
const char* const kSecret = "s3cr+t /%\xC3\xBC";  // "s3cr+t /%ü"

std::string config(int port, const std::string& extra = "", const char* scheme = "http") {
    return std::string("{\"token_endpoint\":\"") + scheme + "://127.0.0.1:" + std::to_string(port) +
           "/token\",\"client_id\":\"my client:1\",\"client_secret\":\"" + kSecret + "\"" + extra +
           "}";
}

// One token request, the way the engine makes it.
struct TokenRun {
    MemoryLog log;
    bool setOk = false, ok = false;
    std::string token;
    double seconds = 0;
    TokenRun(const std::string& json, ProgressEvent* pev = nullptr, bool verbose = true) {
        log.m_verboseLogging = verbose;
        ClsHttp* http = ClsHttp::createNewCls();
        _clsOwner owner;
        owner.setClsBasePtr(http);
        XString x;
        x.setFromUtf8(json.c_str());
        setOk = http->setAuthToken(x, log);
        auto t0 = Clock::now();
        ok = http->check_update_oauth2_cc(log, pev);
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        token = http->getAccessToken().getString();
    }
    std::string error() const {
        auto e = log.errors();
        return e.size() == 1 ? e[0] : "expected exactly one error, got: " + log.toText();
    }
};

TEST(HttpTokenRequest, SendsTheExactRequestAndReturnsTheToken) {
    const struct {
        const char* name;
        std::string extra, authorization, body;
    } cases[] = {
        // base64("my%20client%3A1:s3cr%2Bt%20%2F%25%C3%BC")
        {"basic", ",\"scope\":\"imap mail/read&x=y\",\"audience\":\"api://x\"",
         "Basic bXklMjBjbGllbnQlM0ExOnMzY3IlMkJ0JTIwJTJGJTI1JUMzJUJD",
         "grant_type=client_credentials&scope=imap+mail%2Fread%26x%3Dy&audience=api%3A%2F%2Fx"},
        {"post", ",\"client_auth\":\"post\"", "<none>",
         "grant_type=client_credentials&client_id=my+client%3A1&client_secret=s3cr%2Bt+%2F%25%C3%BC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer srv(answer(200, std::string("{\"access_token\":\"") + kToken +
                                       "\",\"token_type\":\"bearer\",\"expires_in\":3600}"));
        AbortAfter ev;
        TokenRun r(config(srv.port(), c.extra), &ev);
        ASSERT_TRUE(r.ok) << r.log.toText();
        EXPECT_EQ(r.token, kToken);
        EXPECT_THAT(srv.request(), StartsWith("POST /token HTTP/1.1\r\n"));
        EXPECT_EQ(srv.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(srv.header("Accept"), "application/json");
        EXPECT_EQ(srv.header("Authorization"), c.authorization);
        EXPECT_EQ(srv.body(), c.body);
        EXPECT_EQ(srv.header("Expect"), "<none>");
        std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/token";
        EXPECT_EQ(ev.infos, (std::vector<std::string>{"HttpRequest=POST " + url, "HttpStatus=200"}));
    }
}

TEST(HttpTokenRequest, AHeldTokenIsUsedUntilItExpires) {
    std::string future = std::to_string(std::time(nullptr) + 3600);
    TokenRun held(config(closedPort(), ",\"access_token\":\"held\",\"expires_at\":" + future));
    EXPECT_TRUE(held.ok);
    EXPECT_EQ(held.token, "held");
    EXPECT_EQ(held.log.errors().size(), 0u) << "a request was tried";

    StubServer srv(answer(200, "{\"access_token\":\"fresh\"}"));
    TokenRun expired(config(srv.port(), ",\"access_token\":\"held\",\"expires_at\":1000"));
    EXPECT_TRUE(expired.ok) << expired.log.toText();
    EXPECT_EQ(expired.token, "fresh");
    EXPECT_THAT(srv.request(), StartsWith("POST /token "));
}

TEST(HttpTokenRequest, SecondCallReusesTheTokenAndNewSettingsDropIt) {
    MemoryLog log;
    ClsHttp* http = ClsHttp::createNewCls();
    _clsOwner owner;
    owner.setClsBasePtr(http);
    {
        StubServer srv(answer(200, "{\"access_token\":\"one\",\"expires_in\":3600}"));
        XString x(config(srv.port()).c_str());
        ASSERT_TRUE(http->setAuthToken(x, log));
        ASSERT_TRUE(http->check_update_oauth2_cc(log, nullptr)) << log.toText();
    }  // a second request would find nobody listening
    EXPECT_TRUE(http->check_update_oauth2_cc(log, nullptr));
    EXPECT_STREQ(http->getAccessToken().getString(), "one");
    XString bad("{}");
    EXPECT_FALSE(http->setAuthToken(bad, log));
    EXPECT_TRUE(http->getAccessToken().isEmpty());
    EXPECT_FALSE(http->check_update_oauth2_cc(log, nullptr));
    EXPECT_THAT(log.errors().back(), HasSubstr("setAuthToken was not called or failed"));
}

TEST(HttpTokenRequest, BadSettingsAreRejectedWithTheReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "not valid JSON (syntax error at byte 2)"},
        {"[1]", "must be an object, not array"},
        {"{\"client_id\":\"a\",\"client_secret\":\"b\"}", "\"token_endpoint\" is missing"},
        {config(1, ",\"client_id\":7"), "\"client_id\" must be a string, not number"},
        {"{\"token_endpoint\":\"http://h/t\",\"client_id\":\"a\"}", "\"client_secret\" is missing"},
        {config(1, ",\"timeout_ms\":0"), "\"timeout_ms\" is out of range: 0"},
        {config(1, ",\"timeout_ms\":\"5\""), "\"timeout_ms\" must be an integer, not string"},
        {config(1, ",\"client_auth\":\"digest\""), "must be \"basic\" or \"post\", not \"digest\""},
        {config(1, "", "ftp"), "must be an http:// or https:// URL, not ftp://"},
        {"{\"token_endpoint\":\"http://u:pw@h/t\",\"client_id\":\"a\",\"client_secret\":\"b\"}",
         "must not contain user information"},
        {"{\"token_endpoint\":\"http://\",\"client_id\":\"a\",\"client_secret\":\"b\"}",
         "The token_endpoint is not a valid URL ("},
        {config(1, ",\"access_token\":\"a\\u0001b\""),
         "\"access_token\" holds characters a bearer token cannot have"},
    };
    for (const auto& c : cases) {
        TokenRun r(c.first);
        EXPECT_FALSE(r.setOk) << c.first;
        EXPECT_FALSE(r.ok) << c.first;
        ASSERT_EQ(r.log.errors().size(), 2u) << r.log.toText();
        EXPECT_THAT(r.log.errors()[0], HasSubstr(c.second)) << c.first;
    }
}

TEST(HttpTokenRequest, FailuresNameWhatArrived) {
    const std::pair<std::string, std::string> cases[] = {
        {answer(401, "{\"error\":\"invalid_client\",\"error_description\":\"Bad secret\"}"),
         "answered HTTP 401; error: invalid_client; error_description: Bad secret."},
        {answer(503, "<h1>Down</h1>", "text/html"), "answered HTTP 503; body: <h1>Down</h1>."},
        {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/t\r\nContent-Length: 0\r\n\r\n",
         "answered HTTP 302 (a redirect; redirects are not followed, Location: "
         "http://elsewhere/t)."},
        {answer(200, "<html>oops", "text/html"),
         "(HTTP 200, Content-Type text/html) is not valid JSON (syntax error at byte 1): "
         "<html>oops."},
        {answer(200, "{\"access_token\":\"abc\""), "is not valid JSON (syntax error at byte 22)."},
        {answer(200, "\"abc\""), "is JSON but not an object (string)."},
        {answer(200, "{\"token_type\":\"Bearer\",\"expires_in\":60}"),
         "has no access_token (keys: expires_in, token_type)."},
        {answer(200, "{\"access_token\":\"\"}"), "has no access_token (keys: access_token)."},
        {answer(200, "{\"error\":\"invalid_scope\"}"),
         "has no access_token; error: invalid_scope."},
        {answer(200, "{\"access_token\":\"abc\",\"token_type\":\"mac\"}"),
         "issued a token of type \"mac\"; only Bearer tokens can be used."},
        {answer(200, "{\"access_token\":\"a b\"}"), "holds characters a bearer token cannot have."},
        {answer(200, std::string(ClsHttp::kMaxResponseBytes + 1, ' ')),
         "is larger than 1048576 bytes."},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
             std::string(ClsHttp::kMaxResponseBytes + 1, ' '),
         "is larger than 1048576 bytes."},
    };
    for (const auto& c : cases) {
        StubServer srv(c.first);
        TokenRun r(config(srv.port()));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.token.empty());
        EXPECT_THAT(r.error(), HasSubstr(c.second));
    }
}

TEST(HttpTokenRequest, AnswerOfExactlyTheLimitIsRead) {
    std::string body = "{\"access_token\":\"big\"}";
    body.resize(ClsHttp::kMaxResponseBytes, ' ');
    for (std::string head :
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
          std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")}) {
        StubServer srv(head + body);
        TokenRun r(config(srv.port()));
        EXPECT_TRUE(r.ok) << r.log.toText();
        EXPECT_EQ(r.token, "big");
    }
}

TEST(HttpTokenRequest, UnreachableEndpointReportsTheConnectionError) {
    const int port = closedPort();
    TokenRun r(config(port));
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error(), HasSubstr("/token failed: Failed to connect to 127.0.0.1 port " +
                                     std::to_string(port)));
}

TEST(HttpTokenRequest, SilentServerTimesOutAndAbortStopsTheTransfer) {
    StubServer silent("");
    TokenRun timedOut(config(silent.port(), ",\"timeout_ms\":500"));
    EXPECT_FALSE(timedOut.ok);
    EXPECT_THAT(timedOut.error(), HasSubstr("failed: Operation timed out after"));
    EXPECT_GT(timedOut.seconds, 0.4);
    EXPECT_LT(timedOut.seconds, 3.0);

    StubServer silent2("");
    AbortAfter ev(300);
    TokenRun aborted(config(silent2.port(), ",\"timeout_ms\":20000"), &ev);
    EXPECT_FALSE(aborted.ok);
    EXPECT_THAT(aborted.error(), HasSubstr("/token aborted by the application."));
    EXPECT_GT(aborted.seconds, 0.25);
    EXPECT_LT(aborted.seconds, 5.0);
    EXPECT_THAT(silent2.request(),
                StartsWith("POST /token "));  // it stopped mid-transfer

    AbortAfter early(0);
    TokenRun before(config(closedPort()), &early);  // a connect would fail differently
    EXPECT_FALSE(before.ok);
    EXPECT_THAT(before.error(), HasSubstr("aborted by the application before it started"));
}

TEST(HttpTokenRequest, NeitherSecretNorTokenReachesTheLog) {
    const std::string leaks[] = {kSecret, "s3cr%2Bt", "s3cr%2Bt+%2F%25%C3%BC", kToken,
                                 "bXklMjBjbGllbnQlM0ExOnMzY3Il"};
    std::vector<std::string> bodies = {
        std::string("{\"access_token\":\"") + kToken + "\"}",
        std::string("{\"error\":\"invalid_client\",\"error_description\":\"wrong: ") + kSecret +
            " s3cr%2Bt+%2F%25%C3%BC\"}",
        std::string("{\"access_token\":\"") + kToken + "\",\"token_type\":\"mac\"}",
        std::string("{\"access_token\":\"") + kToken + "\"",
    };
    for (size_t i = 0; i < bodies.size(); ++i) {
        StubServer srv(answer(i == 1 ? 401 : 200, bodies[i]));
        TokenRun r(config(srv.port(), ",\"client_auth\":\"post\",\"scope\":\"s\""));
        EXPECT_EQ(r.ok, i == 0) << r.log.toText();
        EXPECT_GT(r.log.entries().size(), 4u);  // verbose: there is something to leak into
        for (const auto& e : r.log.entries())
            for (const auto& s : leaks)
                EXPECT_THAT(e.context + e.name + e.value, Not(HasSubstr(s))) << i;
    }
    // The JSON parser's own message would quote the unterminated secret.
    std::string cut = config(1);
    TokenRun bad(cut.substr(0, cut.find(kSecret) + 8));
    EXPECT_FALSE(bad.setOk);
    EXPECT_THAT(bad.log.toText(), HasSubstr("not valid JSON"));
    EXPECT_THAT(bad.log.toText(), Not(HasSubstr("s3cr")));
}

TEST(HttpTokenRequest, HttpsVerifiesCertificateAndHostName) {
    const Certs& certs = Certs::get();
    const struct {
        const TestCert& served;
        const TestCert* ca;  // null: the system store
        const char* error;   // null: the token arrives
    } cases[] = {
        {certs.good, &certs.good, nullptr},
        {certs.good, nullptr, "SSL certificate problem: self-signed certificate"},
        {certs.wrongHost, &certs.wrongHost,
         "no alternative certificate subject name matches target host name '127.0.0.1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "verified");
        StubServer srv(answer(200, "{\"access_token\":\"tls-token\"}"), &c.served);
        TokenRun r(config(srv.port(), c.ca ? ",\"ca_file\":\"" + c.ca->pem + "\"" : "", "https"));
        EXPECT_EQ(r.ok, c.error == nullptr) << r.log.toText();
        if (c.error) {
            EXPECT_THAT(r.error(), HasSubstr(c.error));
            EXPECT_EQ(srv.request(), "");
        } else {
            EXPECT_EQ(r.token, "tls-token");
            EXPECT_EQ(srv.header("Authorization"), "Basic bXklMjBjbGllbnQlM0ExOnMzY3IlMkJ0JTIwJTJGJTI1JUMzJUJD");
        }
    }
}

}  // namespace
