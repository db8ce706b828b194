// The public API's own logic without a server: URLs, mailbox name coding,
// response parsing, quoted-printable, UID sets.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ClientDetail.h"
#include "zrimap/client.h"
#include "zrimap/engine.h"

using namespace zr;
using namespace zr::client_detail;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// ---------------------------------------------------------------------------
// fromUrl

TEST(ServerSettingsFromUrl, SchemeUserHostPortMailboxAndMechanism) {
    const AuthMechanism kAuto = AuthMechanism::Auto;
    struct Case {
        const char* url;
        Security security;
        const char* host;
        int port;
        const char* user;
        const char* mailbox;
        AuthMechanism mechanism;
    } cases[] = {
        {"imaps://alice@mail.example.org/INBOX", Security::Tls, "mail.example.org", 0, "alice", "INBOX", kAuto},
        {"IMAP://Host.Example:1143", Security::StartTls, "Host.Example", 1143, "", "", kAuto},
        {"imaps://bob@[::1]:993/", Security::Tls, "::1", 993, "bob", "", kAuto},
        {"imap://[2001:db8::7]", Security::StartTls, "2001:db8::7", 0, "", "", kAuto},
        {"imap://j%C3%BCrgen%40example.org@host/Entw%C3%BCrfe%2FAlt%20Sachen", Security::StartTls, "host", 0,
         "j\xC3\xBCrgen@example.org", "Entw\xC3\xBCrfe/Alt Sachen", kAuto},
        // An unencoded '@' in the login: the last one separates the host.
        {"imaps://me@example.org@imap.example.org/Work/Projects", Security::Tls, "imap.example.org", 0,
         "me@example.org", "Work/Projects", kAuto},
        {"imaps://bob;AUTH=CRAM-MD5@host", Security::Tls, "host", 0, "bob", "", AuthMechanism::CramMd5},
        {"imaps://bob;auth=*@host", Security::Tls, "host", 0, "bob", "", kAuto},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = ServerSettings::fromUrl(c.url);
        ASSERT_TRUE(r) << r.message();
        EXPECT_EQ(r->security, c.security);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->user, c.user);
        EXPECT_EQ(r->mailbox, c.mailbox);
        EXPECT_EQ(r->mechanism, c.mechanism);
        EXPECT_TRUE(r->verifyCertificate);
    }
}

TEST(ServerSettingsFromUrl, MalformedUrlsAreRefusedWithAReason) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "empty"},
        {"http://host", "scheme"},
        {"imap:/host", "imap://"},
        {"imaps://", "host"},
        {"imaps://@host", "user"},
        {"imap://host:0", "range"},
        {"imap://host:65536", "range"},
        {"imap://host:12a", "number"},
        {"imap://[::1", "IPv6"},
        {"imap://[zz::1]", "IPv6"},
        {"imap://ho st", "spaces"},
        {"imap://ho\xC3\xA9st", "non-ASCII"},
        {"imap://host/%zz", "percent"},
        {"imap://host/%4", "percent"},
        {"imap://host/caf%C3", "UTF-8"},
        {"imap://host/INBOX%0D%0A", "control"},
        {"imap://host/INBOX;UID=5", "message references"},
        {"imap://host/INBOX?ALL", "queries"},
        {"imap://host#x", "fragments"},
        {"imap://ho!st", "host name"},
        {"imaps://bob;AUTH=KERBEROS_V4@host", "unknown authentication mechanism"},
        {"imaps://bob:s3cr3t-pw@host/INBOX", "password"},
        {"imap://bob:@host", "password"},
    };
    for (const auto& [url, why] : cases) {
        auto r = ServerSettings::fromUrl(url);
        EXPECT_FALSE(r) << url;
        EXPECT_NE(r.message().find(why), std::string::npos) << url << " -> " << r.message();
        EXPECT_EQ(r.message().find('\n'), std::string::npos);
        EXPECT_EQ(r.message().find("s3cr3t"), std::string::npos) << "a refusal never repeats the password";
    }
}

// ---------------------------------------------------------------------------
// Modified UTF-7

TEST(MailboxNameCoding, KnownNamesBothWaysAndInvalidUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"&", "&-"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
        {"INBOX", "INBOX"},
        {"\xF0\x9F\x98\x80", "&2D3eAA-"},  // U+1F600 is the surrogate pair D83D DE00
        // A run ends at the first printable character; '&' right after one is escaped again.
        {"\xC3\xBC&\xC3\xBC", "&APw-&-&APw-"},
    };
    for (const auto& [utf8, wire] : cases) {
        EXPECT_EQ(encodeMailboxName(utf8), wire);
        EXPECT_EQ(decodeMailboxName(wire), utf8) << wire;
    }
    // Invalid UTF-8 goes out as U+FFFD, one per bad byte (an overlong '/' is two).
    EXPECT_EQ(encodeMailboxName("a\xFF" "b"), "a&,,0-b");
    EXPECT_EQ(encodeMailboxName("\xC0\xAF"), "&,,3,,Q-");
}

TEST(MailboxNameCoding, InvalidInputIsReturnedAsItStands) {
    for (const std::string bad : {
             "&",             // no end
             "a&Jjo",         // no '-'
             "&Jj!-",         // not the alphabet
             "&AGE-",         // 'a' must stand for itself
             "&2D0-",         // lone high surrogate
             "&3gA-",         // lone low surrogate
             "&APw-&APw-",    // two runs in a row
             "&APx-",         // leftover bits not zero
             "&APwA-",        // a whole padding character too many
             "caf\xC3\xA9",   // raw UTF-8 from a server without modified UTF-7
             "a\tb",          // control character
         })
        EXPECT_EQ(decodeMailboxName(bad), bad) << bad;
}

// Random names over ASCII, the BMP (without surrogates) and the astral planes.
TEST(MailboxNameCoding, RandomUnicodeRoundTrips) {
    std::mt19937 rng(20240611);
    // Written as the general rule (a lead byte of n high bits, then 6-bit
    // continuations) so it shares no slip with the coder's own per-length
    // branches.
    auto appendUtf8 = [](std::string& out, uint32_t cp) {
        const int n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        const unsigned lead = n == 1 ? 0 : (0xFF00u >> n) & 0xFFu;
        out += static_cast<char>(lead | (cp >> (6 * (n - 1))));
        for (int shift = 6 * (n - 2); shift >= 0; shift -= 6) out += static_cast<char>(0x80 | ((cp >> shift) & 0x3F));
    };
    for (int round = 0; round < 2000; ++round) {
        std::string name;
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) {
            uint32_t cp;
            switch (rng() % 4) {
            case 0: cp = 0x20 + rng() % 0x5F; break;  // printable ASCII, '&' included
            case 1: cp = 0x80 + rng() % 0x780; break;
            case 2: do cp = 0x800 + rng() % 0xF800; while (cp >= 0xD800 && cp <= 0xDFFF); break;
            default: cp = 0x10000 + rng() % 0x100000; break;
            }
            appendUtf8(name, cp);
        }
        ASSERT_TRUE(isValidUtf8(name));
        const std::string wire = encodeMailboxName(name);
        for (char c : wire) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << wire;
        ASSERT_EQ(decodeMailboxName(wire), name) << wire;
        ASSERT_EQ(encodeMailboxName(decodeMailboxName(wire)), wire);
    }
}

TEST(Utf8Check, RefusesOverlongsSurrogatesAndTruncation) {
    EXPECT_TRUE(isValidUtf8("plain \xE6\x97\xA5 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));
    EXPECT_FALSE(isValidUtf8("\xE6\x97"));
    EXPECT_FALSE(isValidUtf8("\x80"));
}

// ---------------------------------------------------------------------------
// LIST and other responses

MailboxEntry listEntry(const std::string& responseText, bool expectOk = true) {
    MailboxEntry e;
    const auto responses = parseResponses(responseText);
    const bool ok = !responses.empty() && parseListResponse(responses[0], e);
    EXPECT_EQ(ok, expectOk) << responseText;
    return e;
}

TEST(ListParsing, AtomsQuotedNamesEscapesAndNil) {
    const std::vector<std::string> none, noChildren{"\\HasNoChildren"};
    const struct {
        const char *response, *rawName, *name, *delimiter;
        std::vector<std::string> attributes;
        bool selectable;
    } cases[] = {
        {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "INBOX", "INBOX", "/", noChildren, true},
        {"* LIST (\\Noselect \\HasChildren) \".\" \"a \\\"b\\\" \\\\c\"\r\n", "a \"b\" \\c", "a \"b\" \\c", ".",
         {"\\Noselect", "\\HasChildren"}, false},
        {"* LSUB (\\NonExistent) NIL \"Top\"\r\n", "Top", "Top", "", {"\\NonExistent"}, false},
        {"* LIST () \"/\" \"Archiv/&ZeVnLIqe-\" (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n", "Archiv/&ZeVnLIqe-",
         "Archiv/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "/", none, true},
        {"* LIST (\\HasNoChildren) \"/\" [Gmail]/Sent\r\n", "[Gmail]/Sent", "[Gmail]/Sent", "/", noChildren, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        const MailboxEntry e = listEntry(c.response);
        EXPECT_EQ(e.rawName, c.rawName);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.delimiter, c.delimiter);
        EXPECT_EQ(e.attributes, c.attributes);
        EXPECT_EQ(e.selectable(), c.selectable);
    }

    listEntry("* LIST (\\HasNoChildren) \"/\"\r\n", false);  // no name
    listEntry("* 3 EXISTS\r\n", false);
    listEntry("* LIST \\HasNoChildren \"/\" x\r\n", false);  // attributes not a list
}

TEST(ListParsing, LiteralNamesJoinedOrAsSeparateLines) {
    // getCompleteResponse2 joins the literal into its line...
    MailboxEntry joined = listEntry("* LIST () \"/\" {8}\r\nTwo\r\nRow\r\n");
    EXPECT_EQ(joined.rawName, "Two\r\nRow");
    // ...getCompleteResponse stores what follows the literal as lines of its own.
    const std::string text = joinLines({"* LIST () \"/\" {5}\r\n", "Hello\r\n", "* LIST () \"/\" Next\r\n", "a1 OK"});
    const auto responses = parseResponses(text);
    ASSERT_EQ(responses.size(), 3u);
    MailboxEntry first, second;
    ASSERT_TRUE(parseListResponse(responses[0], first));
    ASSERT_TRUE(parseListResponse(responses[1], second));
    EXPECT_EQ(first.name, "Hello");
    EXPECT_EQ(second.name, "Next");
    EXPECT_EQ(responses[2].raw, "a1 OK");
}

TEST(ResponseParsing, MalformedTextNeverRunsPastItsLine) {
    const auto r = parseResponses("* LIST (\\A \"/\" \"unterminated\r\n* SEARCH 4 5\r\n");
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[1].tokens.size(), 4u);
    EXPECT_TRUE(r[1].tokens[1].isAtom("search"));
    EXPECT_EQ(r[1].tokens[3].text, "5");
    // A literal longer than the text takes what there is.
    const auto cut = parseResponses("* 1 FETCH (BODY[] {100}\r\nshort");
    ASSERT_EQ(cut.size(), 1u);
    ASSERT_EQ(cut[0].tokens.size(), 4u);
    EXPECT_EQ(cut[0].tokens[3].items.at(1).text, "short");
    // Response codes with blanks stay one token.
    const auto ok = parseResponses("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n");
    ASSERT_GE(ok.at(0).tokens.size(), 3u);
    EXPECT_EQ(ok[0].tokens[2].text, "[UIDVALIDITY 3857529045]");
}

TEST(ResponseParsing, CompletionStatusAndText) {
    EXPECT_EQ(completionStatus("aaab NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), "NO");
    EXPECT_EQ(completionText("aaab NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
              "[AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(completionStatus("aaac bad  Error in IMAP command"), "BAD");
    EXPECT_EQ(completionText("aaac bad  Error in IMAP command"), "Error in IMAP command");
    EXPECT_EQ(completionText("aaad NO"), "");
    EXPECT_EQ(completionStatus("* BYE shutting down"), "BYE");
}

// The report comes from the engine's own line parser: the two must agree.
TEST(IdleReport, EngineReportIsReadBackIntoEvents) {
    _zrImap engine;
    MemoryLog log;
    XString xml;
    xml.appendUtf8("<idle>");
    for (const char* line : {"* 5 EXISTS\r\n", "* 3 EXPUNGE\r\n", "* 2 RECENT\r\n",
                             "* 4 FETCH (FLAGS (\\Seen $Label1) UID 9)\r\n", "* 6 FETCH (FLAGS ())\r\n",
                             "* 7 XSTRANGE <a&b>\r\n"}) {
        StringBuffer sb(line);
        ASSERT_TRUE(engine.parseAddIdleResponseLine(sb, xml, log)) << line;
    }
    xml.appendUtf8("</idle>");
    std::vector<std::string> got;  // kind number [uid N] [flags] [| raw]
    for (const IdleEvent& e : parseIdleXml(xml.getUtf8())) {
        static const char* const kinds[] = {"exists", "expunge", "recent", "flags", "other"};
        std::string text = kinds[static_cast<int>(e.kind)] + (" " + std::to_string(e.number));
        if (e.uid) text += " uid " + std::to_string(*e.uid);
        for (const std::string& f : e.flags) text += " " + f;
        got.push_back(e.raw.empty() ? text : text + " | " + e.raw);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"exists 5", "expunge 3", "recent 2", "flags 4 uid 9 $Label1 \\Seen",
                                             "flags 6", "other 0 | * 7 XSTRANGE <a&b>"}))
        << xml.getUtf8();
    EXPECT_TRUE(parseIdleXml("<idle></idle>").empty());
}

// ---------------------------------------------------------------------------
// Quoted-printable and UID sets

TEST(QuotedPrintable, EscapesSoftBreaksAndPadding) {
    auto qp = [](const std::string& s) { return text(decodeQuotedPrintable(bytes(s).data(), s.size())); };
    EXPECT_EQ(qp("caf=C3=A9 cr=c3=a8me"), "caf\xC3\xA9 cr\xC3\xA8me");
    EXPECT_EQ(qp("long line =\r\ncontinued\r\nnext\r\n"), "long line continued\r\nnext\r\n");
    EXPECT_EQ(qp("unix soft=\nbreak\n"), "unix softbreak\n");
    EXPECT_EQ(qp("padded   \r\nline\t \r\n"), "padded\r\nline\r\n");
    EXPECT_EQ(qp("a =3D b"), "a = b");
    EXPECT_EQ(qp("=00=FF"), std::string("\0\xFF", 2));
    EXPECT_EQ(qp("kept =ZZ and =4"), "kept =ZZ and =4");
    EXPECT_EQ(qp("ends softly="), "ends softly");
    EXPECT_EQ(qp(""), "");
}

TEST(UidSets, CompactSortedAndSplitByLength) {
    EXPECT_EQ(compactUidSets({5, 1, 2, 3, 4, 7, 7, 9, 10}), std::vector<std::string>{"1:5,7,9:10"});
    EXPECT_EQ(compactUidSets({42}), std::vector<std::string>{"42"});
    EXPECT_TRUE(compactUidSets({}).empty());
    EXPECT_EQ(compactUidSets({4294967295u, 4294967294u}), std::vector<std::string>{"4294967294:4294967295"});

    // Without ranges the sets are plain lists, together the whole input.
    std::vector<uint32_t> odd;
    std::string all;
    for (uint32_t u = 1; u < 2000; u += 2) {
        odd.push_back(u);
        all += (all.empty() ? "" : ",") + std::to_string(u);
    }
    const auto sets = compactUidSets(odd, 50);
    ASSERT_GT(sets.size(), 1u);
    std::string joined;
    for (const std::string& set : sets) {
        EXPECT_LE(set.size(), 50u);
        joined += (joined.empty() ? "" : ",") + set;
    }
    EXPECT_EQ(joined, all);
}

}  // namespace
