// Bad input and failures: each one line on stderr and its own exit code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CliItSupport.h"

using namespace zr::clitest;

namespace {

// A loopback port nobody listens on: bound once by the kernel's choice, then freed.
std::string closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return std::to_string(ntohs(addr.sin_port));
}

}  // namespace

TEST(CliErrors, UsageMistakesExitWithTwo) {
    expectCleanError(runTool({"frobnicate"}), 2, "unknown subcommand 'frobnicate'");
    expectCleanError(runTool({"--url", "imap://bob@127.0.0.1:1"}), 2, "no subcommand");
    expectCleanError(runTool(cat(server("bob"), {"fetch", "INBOX"})), 2, "usage: zrimap fetch");
    expectCleanError(runTool(cat(server("bob"), {"fetch", "INBOX", "0"})), 2, "UID");
    expectCleanError(runTool(cat(server("bob"), {"list", "--bogus"})), 2, "unknown option '--bogus'");
    expectCleanError(runTool({"list"}, as("bob")), 2, "no server given");
    expectCleanError(runTool(cat(server("bob"), {"append", "INBOX", "/dev/null", "--date", "yesterday"}), as("bob")),
                     2, "--date");
    expectCleanError(runTool(cat(cat({"--password-stdin"}, server("bob")), {"append", "INBOX", "-"}), as("bob")), 2,
                     "standard input");
}

TEST(CliErrors, MalformedUrls) {
    for (const char* url : {"http://127.0.0.1/", "imap//127.0.0.1", "imaps://", "imap://bob@127.0.0.1:99999"}) {
        RunResult r = runTool({"--url", url, "capabilities"}, as("bob"));
        expectCleanError(r, 2, "malformed URL");
    }
}

TEST(CliErrors, PasswordsAreRefusedAsArguments) {
    for (auto args : std::vector<std::vector<std::string>>{{"--password", "bob-pw", "capabilities"},
                                                           {"--password=bob-pw", "capabilities"}}) {
        RunResult r = runTool(cat(server("bob"), args), as("bob"));
        expectCleanError(r, 2, "ZRIMAP_PASSWORD");
        EXPECT_EQ(r.err.find("bob-pw"), std::string::npos);
    }
    // In the URL the password would end up in shell histories too.
    RunResult inUrl = runTool({"--url", "imap://bob:bob-pw@127.0.0.1:" + imapPort(), "--plain", "capabilities"});
    EXPECT_EQ(inUrl.exitCode, 2) << describe(inUrl);
}

TEST(CliErrors, WrongOrMissingPasswordExitsWithFour) {
    RunOptions wrong = as("bob");
    wrong.env["ZRIMAP_PASSWORD"] = "not-the-password";
    expectCleanError(runTool(cat(server("bob"), {"capabilities"}), wrong), 4, "login as bob failed");

    RunOptions none = as("bob");
    none.env["ZRIMAP_PASSWORD"] = std::nullopt;
    expectCleanError(runTool(cat(server("bob"), {"capabilities"}), none), 4, "no password for bob@127.0.0.1");
}

TEST(CliErrors, UnreachableServerExitsWithThree) {
    std::string port = closedPort();
    RunResult r = runTool({"--url", "imap://bob@127.0.0.1:" + port, "--plain", "capabilities"}, as("bob"));
    expectCleanError(r, 3, "cannot connect to 127.0.0.1:" + port);
}

TEST(CliErrors, UnknownMailboxOrMessageExitsWithOne) {
    expectCleanError(tool("bob", {"select", "cli-no-such-box"}), 1, "cli-no-such-box");
    expectCleanError(tool("bob", {"status", "cli-no-such-box"}), 1, "cli-no-such-box");
    expectCleanError(tool("bob", {"fetch", "cli-no-such-box", "1"}), 1, "cli-no-such-box");
    expectCleanError(tool("bob", {"backup", "cli-no-such-box", makeTempDir("err-bk")}), 1, "cli-no-such-box");

    const std::string box = "cli-err-empty";
    freshMailbox("bob", box);
    expectCleanError(tool("bob", {"fetch", box, "999"}), 1, "999");
    expectCleanError(tool("bob", {"fetch", box, "1:*"}), 1, "no messages");
    expectCleanError(tool("bob", {"copy", box, "5", "cli-no-such-box"}), 1, "no message with UID 5");
    expectCleanError(tool("bob", {"flags", box, "7", "--add", "\\Seen"}), 1, "no message with UID 7");
}

TEST(CliErrors, UnreadableFilesExitWithFiveBeforeAnyConnection) {
    std::string dir = makeTempDir("err-files");
    expectCleanError(tool("bob", {"append", "INBOX", dir + "/missing.eml"}), 5, "cannot read " + dir + "/missing.eml");
    expectCleanError(tool("bob", {"append", "INBOX", dir}), 5, "is a directory");
    // The file is checked first: even with no server to reach the answer is 5.
    RunResult r = runTool({"--url", "imap://bob@127.0.0.1:" + closedPort(), "--plain", "append", "INBOX",
                           dir + "/missing.eml"},
                          as("bob"));
    expectCleanError(r, 5, "missing.eml");

    writeFile(dir + "/blocker", "x");
    expectCleanError(tool("bob", {"fetch", "INBOX", "1", "--out", dir + "/blocker/sub"}), 5, "blocker");
    expectCleanError(runTool(cat(cat({"--ca-file", dir + "/nope.pem"}, server("bob")), {"capabilities"}), as("bob")),
                     5, "CA file");
}
