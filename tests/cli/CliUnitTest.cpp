// The tool's command-line parsing, credential lookup and UID sets, in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "CliTestSupport.h"
#include "Commands.h"
#include "Credentials.h"
#include "Options.h"
#include "Session.h"
#include "UidSet.h"

using namespace zr;
using namespace zr::cli;
using namespace zr::clitest;

namespace {

int usageCode(const std::vector<std::string>& argv) {
    return failure([&] { parseCommandLine(argv); }).first;
}
std::string errorText(const std::function<void()>& f) { return failure(f).second; }

ServerSettings settingsOf(const std::vector<std::string>& argv) { return buildSettings(parseCommandLine(argv).global); }

}  // namespace

TEST(CliOptions, GlobalOptionsBeforeTheSubcommand) {
    CommandLine cl = parseCommandLine({"--url", "imaps://alice@example.org", "--ca-file=/tmp/ca.pem", "--json",
                                       "--timeout", "30", "--auth", "CRAM-MD5", "-v", "fetch", "INBOX", "5", "--out",
                                       "x"});
    EXPECT_EQ(cl.global.url, "imaps://alice@example.org");
    EXPECT_EQ(cl.global.caFile, "/tmp/ca.pem");
    EXPECT_TRUE(cl.global.json);
    EXPECT_TRUE(cl.global.verbose);
    EXPECT_EQ(cl.global.timeoutSeconds, 30);
    EXPECT_EQ(cl.global.mechanism, AuthMechanism::CramMd5);
    EXPECT_EQ(cl.command, "fetch");
    EXPECT_EQ(cl.args, (std::vector<std::string>{"INBOX", "5", "--out", "x"}));
}

TEST(CliOptions, BadGlobalOptionsAreUsageErrors) {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"--frobnicate", "list"}, {"--port", "70000", "list"}, {"--port", "12a", "list"}, {"--timeout"},
             {"--auth", "kerberos", "list"}, {"--tls", "--plain", "list"}, {"--insecure", "--ca-file", "x.pem", "list"},
             {"--json=yes", "list"}})
        EXPECT_EQ(usageCode(argv), kExitUsage) << ::testing::PrintToString(argv);
    EXPECT_EQ(usageCode({"--tls", "--tls", "list"}), 0);
}

TEST(CliOptions, PasswordsAreNeverArguments) {
    for (auto argv : std::vector<std::vector<std::string>>{
             {"--password", "secret", "list"}, {"--password=secret", "list"}, {"-p", "secret", "list"}}) {
        std::string text = errorText([&] { parseCommandLine(argv); });
        EXPECT_NE(text.find("ZRIMAP_PASSWORD"), std::string::npos) << argv[0];
        EXPECT_EQ(text.find("secret"), std::string::npos) << "the password must not be echoed";
    }
    const Command* list = findCommand("list");
    ASSERT_NE(list, nullptr);
    EXPECT_NE(errorText([&] { parseCommandArgs(list->spec, {"--password", "x"}); }).find("ZRIMAP_PASSWORD"),
              std::string::npos);
}

TEST(CliOptions, SubcommandArguments) {
    const Command* flags = findCommand("flags");
    ASSERT_NE(flags, nullptr);
    ParsedArgs a = parseCommandArgs(flags->spec, {"INBOX", "3:5", "--add", "\\Seen", "\\Flagged", "--remove", "$Junk"});
    EXPECT_EQ(a.positional, (std::vector<std::string>{"INBOX", "3:5"}));
    EXPECT_EQ(a.values("--add"), (std::vector<std::string>{"\\Seen", "\\Flagged"}));
    EXPECT_EQ(a.values("--remove"), (std::vector<std::string>{"$Junk"}));

    const Command* fetch = findCommand("fetch");
    ASSERT_NE(fetch, nullptr);
    ParsedArgs f = parseCommandArgs(fetch->spec, {"INBOX", "1", "--out=dir", "2", "--without-attachments"});
    EXPECT_EQ(f.positional, (std::vector<std::string>{"INBOX", "1", "2"}));
    EXPECT_EQ(f.value("--out"), "dir");
    EXPECT_TRUE(f.has("--without-attachments"));

    // "--" ends the options, so criteria may start with a dash.
    const Command* search = findCommand("search");
    ParsedArgs s = parseCommandArgs(search->spec, {"INBOX", "--", "SUBJECT", "-x-"});
    EXPECT_EQ(s.positional.back(), "-x-");
}

TEST(CliOptions, SubcommandMisuseNamesTheProblem) {
    struct Case { const char* command; std::vector<std::string> args; const char* fragment; };
    const Case cases[] = {
        {"fetch", {"INBOX"}, "usage: zrimap fetch"},
        {"fetch", {"INBOX", "1", "--bogus"}, "--bogus"},
        {"fetch", {"INBOX", "1", "--url", "x"}, "before the subcommand"},  // a global option, pointed out as such
        {"rename", {"a", "b", "c"}, "'c'"},
        {"flags", {"INBOX", "1", "--add"}, "at least one"},
    };
    for (const Case& c : cases) {
        auto [code, text] = failure([&] { parseCommandArgs(findCommand(c.command)->spec, c.args); });
        EXPECT_EQ(code, kExitUsage) << c.command;
        EXPECT_NE(text.find(c.fragment), std::string::npos) << c.command << ": " << text;
    }
}

TEST(CliOptions, EveryCommandHasHelp) {
    std::string global = globalHelp();
    for (const Command& c : commands()) {
        EXPECT_NE(global.find("  " + c.spec.name + " "), std::string::npos) << c.spec.name;
        std::string text = commandHelp(c);
        EXPECT_NE(text.find("usage: zrimap [OPTIONS] " + c.spec.synopsis), std::string::npos) << c.spec.name;
        for (const OptionSpec& o : c.spec.options) EXPECT_NE(text.find(o.name), std::string::npos) << o.name;
    }
    for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  "})
        EXPECT_NE(global.find(code), std::string::npos) << code;
}

TEST(CliSettings, UrlAndOptionsCombine) {
    ServerSettings s = settingsOf({"--url", "imap://bob@127.0.0.1:1430/Work", "--plain", "--timeout", "7", "list"});
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 1430);
    EXPECT_EQ(s.user, "bob");
    EXPECT_EQ(s.mailbox, "Work");
    EXPECT_EQ(s.security, Security::Plain);
    EXPECT_EQ(s.timeoutSeconds, 7);
    EXPECT_TRUE(s.verifyCertificate);

    ServerSettings t = settingsOf({"--host", "mail.example.org", "--user", "carol", "--insecure", "list"});
    EXPECT_EQ(t.security, Security::Tls);
    EXPECT_FALSE(t.verifyCertificate);
    EXPECT_EQ(t.user, "carol");
}

TEST(CliSettings, SshTunnelSettings) {
    const std::vector<std::string> argv{"--url",      "imap://bob@127.0.0.1:143", "--ssh-host",        "gateway.test",
                                        "--ssh-port", "2222",                     "--ssh-user",        "tunnel",
                                        "--ssh-fingerprint", "SHA256:abc",        "list"};
    setenv("ZRIMAP_SSH_PASSWORD", "ssh-secret", 1);
    ServerSettings s = settingsOf(argv);
    unsetenv("ZRIMAP_SSH_PASSWORD");
    ASSERT_TRUE(s.ssh);
    EXPECT_EQ(s.ssh->host, "gateway.test");
    EXPECT_EQ(s.ssh->port, 2222);
    EXPECT_EQ(s.ssh->user, "tunnel");
    EXPECT_EQ(s.ssh->password, "ssh-secret");
    EXPECT_EQ(s.ssh->hostKeyFingerprint, "SHA256:abc");

    // Neither a key nor a password: nothing to log in to the tunnel with.
    auto [code, text] = failure([&] { settingsOf(argv); });
    EXPECT_EQ(code, kExitUsage);
    EXPECT_NE(text.find("ZRIMAP_SSH_PASSWORD"), std::string::npos);
}

TEST(CliSettings, ProblemsAreReportedWithTheRightCode) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"list"}, kExitUsage},  // no server
        {{"--url", "http://example.org", "list"}, kExitUsage},
        {{"--url", "imaps://alice:secret@example.org", "list"}, kExitUsage},
        {{"--host", "example.org", "--ca-file", "/nonexistent/ca.pem", "list"}, kExitLocalIo},
        {{"--host", "example.org", "--ssh-user", "me", "list"}, kExitUsage},  // no --ssh-host
        {{"--host", "example.org", "--ssh-host", "gw", "--ssh-user", "me", "--ssh-key", "/nonexistent/key", "list"},
         kExitLocalIo},
    };
    for (const auto& [argv, code] : cases)
        EXPECT_EQ(failure([&] { settingsOf(argv); }).first, code) << ::testing::PrintToString(argv);
}

TEST(CliNetrc, ParsesTheUsualGrammar) {
    auto entries = parseNetrc(
        "# comment line\n"
        "machine mail.example.org login alice password \"pa ss\\\"word\"\n"
        "macdef init\n"
        "cd /pub\n"
        "machine evil.example.org login mallory password nope\n"
        "\n"
        "machine mail.example.org\n  login bob\n  password bob-pw account x\n"
        "default login anon password anon-pw\n");
    ASSERT_EQ(entries.size(), 3u) << "the macro body must be skipped, with the machine line inside it";
    EXPECT_EQ(entries[0].password, "pa ss\"word");
    EXPECT_EQ(entries[1].login, "bob");
    EXPECT_EQ(entries[1].password, "bob-pw");
    EXPECT_TRUE(entries[2].isDefault);

    auto bob = findNetrcEntry(entries, "MAIL.example.org", "bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->password, "bob-pw");
    auto anyone = findNetrcEntry(entries, "mail.example.org", "");
    ASSERT_TRUE(anyone);
    EXPECT_EQ(anyone->login, "alice");
    auto other = findNetrcEntry(entries, "other.example.org", "");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->login, "anon");
    EXPECT_FALSE(findNetrcEntry(parseNetrc("machine a login x password y\n"), "a", "z"));
}

TEST(CliNetrc, CredentialsComeFromEnvironmentThenNetrc) {
    std::string path = ::testing::TempDir() + "/cli-unit-netrc";
    writeFile(path, "machine imap.test login dora password from-netrc\n");
    setenv("NETRC", path.c_str(), 1);
    unsetenv("ZRIMAP_PASSWORD");
    Credentials c = resolveCredentials("imap.test", "", false);
    EXPECT_EQ(c.user, "dora");
    EXPECT_EQ(c.password, "from-netrc");

    setenv("ZRIMAP_PASSWORD", "from-env", 1);
    Credentials e = resolveCredentials("imap.test", "dora", false);
    EXPECT_EQ(e.password, "from-env");
    unsetenv("ZRIMAP_PASSWORD");

    // Standard input of a test is no terminal: no prompt, a clear failure.
    auto [code, text] = failure([] { resolveCredentials("elsewhere.test", "dora", false); });
    EXPECT_EQ(code, kExitAuth);
    EXPECT_NE(text.find("ZRIMAP_PASSWORD"), std::string::npos);
    unsetenv("NETRC");
    std::remove(path.c_str());
}

TEST(CliUidSet, PlainNumbersAndRanges) {
    UidSet a = parseUidSet({"5", "3,9", "5"});
    EXPECT_EQ(a.uids, (std::vector<uint32_t>{5, 3, 9}));
    EXPECT_FALSE(a.hasRanges);
    EXPECT_EQ(a.imapSet, "5,3,9,5");

    UidSet b = parseUidSet({"1:4,7", "10:*"});
    EXPECT_TRUE(b.hasRanges);
    EXPECT_EQ(b.imapSet, "1:4,7,10:*");
    EXPECT_EQ(b.uids, (std::vector<uint32_t>{7}));

    for (std::string bad : {"0", "x", "1:", ":3", "1,,2", "4294967296", "-1"})
        EXPECT_EQ(failure([&] { parseUidSet({bad}); }).first, kExitUsage) << bad;
}

TEST(CliErrors, MessagesStayOnOneLine) {
    EXPECT_EQ(oneLine("first\r\nsecond\n\nthird  "), "first; second; third");
    EXPECT_EQ(oneLine("\nleading"), "leading");
    EXPECT_EQ(oneLine("plain"), "plain");
}
