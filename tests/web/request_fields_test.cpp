/*
 * Pins down how the pieces of an HTTP request are read: escapes, form fields, target, host and
 * port, method, authorization, peer address and port text, plus the NameValueList that carries
 * fields and headers. Most tests are tables of input and expected result. Malformed input mostly
 * yields a defined value, such as the text unchanged or a port of -1; portFromText is the one
 * shown to throw.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "common/text_encoding.h"
#include "web/request_fields.h"

namespace velmora {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsWhatIsNotOne) {
    struct Case {
        const char* text;
        bool plusAsSpace;
        std::string expected;
    };
    // An incomplete or non-hexadecimal escape stays as written. "%00" becomes a real NUL byte, so
    // that expected string needs its length of 2; built from the bare literal it would end at the
    // NUL and be empty.
    const Case cases[] = {
        {"/a%20b", false, "/a b"}, {"/%c3%B1", false, "/\xC3\xB1"},
        {"a+b", false, "a+b"},     {"a+b", true, "a b"},
        {"100%", false, "100%"},   {"%zz%4", false, "%zz%4"},
        {"%2", false, "%2"},       {"%00x", false, std::string("\0x", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentDecode(c.text, c.plusAsSpace), c.expected) << c.text;
    }
}

TEST(DecodeFormFields, KeepsOrderRepetitionsAndEmptyValues) {
    // Six pieces between the ampersands give five fields, as the empty one in "&&" is dropped. "c"
    // without an equals sign gets an empty value, while "=v" keeps its empty name.
    const auto fields = decodeFormFields("a=1&b=x+y&&c&a=%41&=v");
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields.entries()[0], (NameValueList::Entry{"a", "1"}));
    EXPECT_EQ(fields.entries()[1], (NameValueList::Entry{"b", "x y"}));
    EXPECT_EQ(fields.entries()[2], (NameValueList::Entry{"c", ""}));
    EXPECT_EQ(fields.entries()[3], (NameValueList::Entry{"a", "A"}));
    EXPECT_EQ(fields.entries()[4], (NameValueList::Entry{"", "v"}));
    // The lookup ignores case and takes the first match, so it finds "1" and not the later "A".
    EXPECT_EQ(fields.value("A"), "1");
    EXPECT_TRUE(decodeFormFields("").empty());
}

TEST(SplitTarget, DecodesThePathAndLeavesTheQueryRaw) {
    // The split is at the first question mark, so the second stays in the query. The query keeps
    // its escapes because decoding it before the fields are separated could turn an escaped
    // ampersand into a separator.
    const auto parts = splitTarget("/datasnap/rest/%54Server?sid=a%2Fb&x=1+2?y");
    EXPECT_EQ(parts.path, "/datasnap/rest/TServer");
    EXPECT_EQ(parts.query, "sid=a%2Fb&x=1+2?y");
    EXPECT_EQ(splitTarget("*").path, "*");
    // Splitting comes before decoding: an escaped question mark ends up in the path and starts no
    // query.
    EXPECT_EQ(splitTarget("/a%3Fb").path, "/a?b");
    EXPECT_EQ(splitTarget("/a%3Fb").query, "");
}

TEST(HostAndPort, ComeFromTheHostHeaderOrTheLocalPort) {
    struct Case {
        std::optional<std::string> header;
        std::string host;
        int port;
    };
    // Without a colon after the host the local port 58080 applies; with one, an empty or
    // non-numeric port gives -1. There is no range check, so 99999 passes through. Colons inside
    // an IPv6 address's brackets do not count as the separator.
    const Case cases[] = {
        {"bascula:8443", "bascula", 8443},
        {"bascula", "bascula", 58080},
        {std::nullopt, "", 58080},
        {"bascula:", "bascula", -1},
        {"bascula:80x", "bascula", -1},
        {"bascula:99999", "bascula", 99999},
        {"[::1]:8443", "[::1]", 8443},
        {"[::1]", "[::1]", 58080},
        {"", "", 58080},
    };
    for (const auto& c : cases) {
        const auto result = hostAndPortFrom(c.header, 58080);
        EXPECT_EQ(result.host, c.host) << c.header.value_or("(none)");
        EXPECT_EQ(result.port, c.port) << c.header.value_or("(none)");
    }
}

TEST(EffectiveMethod, UpperCasesAndAppliesPostOverrides) {
    struct Case {
        const char* method;
        std::vector<NameValueList::Entry> headers;
        const char* expected;
    };
    // Overrides count for POST alone, and their values are upper-cased too. X-HTTP-Method wins
    // over X-METHOD-OVERRIDE wherever it stands in the list, but an empty one gives way to the
    // other.
    const Case cases[] = {
        {"get", {}, "GET"},
        {"Post", {}, "POST"},
        {"POST", {{"x-http-method", "put"}}, "PUT"},
        {"POST", {{"X-METHOD-OVERRIDE", "delete"}}, "DELETE"},
        {"POST", {{"X-METHOD-OVERRIDE", "delete"}, {"X-HTTP-Method", "patch"}}, "PATCH"},
        {"POST", {{"X-HTTP-Method", ""}, {"X-METHOD-OVERRIDE", "put"}}, "PUT"},
        {"GET", {{"X-HTTP-Method", "DELETE"}}, "GET"},
    };
    for (const auto& c : cases) {
        NameValueList headers;
        for (const auto& [name, value] : c.headers) {
            headers.add(name, value);
        }
        EXPECT_EQ(effectiveMethod(c.method, headers), c.expected) << c.method;
    }
}

TEST(ReadAuthorization, DecodesBasicAndBearerAndRejectsOtherSchemes) {
    auto basic = readAuthorization(std::string("Basic dXN1YXJpbzpjbGF2ZTpjb246cHVudG9z"));
    EXPECT_EQ(basic.kind, Authorization::Kind::Basic);
    EXPECT_EQ(basic.userName, "usuario");
    // The credentials are cut at the first colon, so a password may contain more of them.
    EXPECT_EQ(basic.password, "clave:con:puntos");

    auto lowerCase = readAuthorization(std::string("basic dXNlcg=="));
    EXPECT_EQ(lowerCase.kind, Authorization::Kind::Basic);
    EXPECT_EQ(lowerCase.userName, "user");
    // With no colon at all, the whole text is the user name and the password is empty.
    EXPECT_EQ(lowerCase.password, "");

    auto notBase64 = readAuthorization(std::string("Basic ***"));
    // Undecodable credentials still count as Basic, just with an empty user name, so the kind
    // alone does not prove that a name was given.
    EXPECT_EQ(notBase64.kind, Authorization::Kind::Basic);
    EXPECT_EQ(notBase64.userName, "");

    auto bearer = readAuthorization(std::string("Bearer abc"));
    EXPECT_EQ(bearer.kind, Authorization::Kind::Bearer);
    EXPECT_EQ(bearer.token, "abc");
    EXPECT_EQ(readAuthorization(std::string("Digest username=x")).kind,
              Authorization::Kind::Unsupported);
    // A missing header and a blank one both mean None; Unsupported is for a scheme that was named
    // but is not handled.
    EXPECT_EQ(readAuthorization(std::nullopt).kind, Authorization::Kind::None);
    EXPECT_EQ(readAuthorization(std::string("  ")).kind, Authorization::Kind::None);
}

TEST(RemoteAddressText, DottedForIpv4AndFullUpperCaseForIpv6) {
    struct Case {
        const char* address;
        const char* text;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"10.0.200.7", "10.0.200.7"},
        {"::1", "0:0:0:0:0:0:0:1"},
        {"::", "0:0:0:0:0:0:0:0"},
        {"fe80::a0b:c0ff:fe00:1", "FE80:0:0:0:A0B:C0FF:FE00:1"},
        {"2001:db8:0:0:1:0:0:ffff", "2001:DB8:0:0:1:0:0:FFFF"},
        {"::ffff:10.1.2.3", "0:0:0:0:0:FFFF:A01:203"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remoteAddressText(boost::asio::ip::make_address(c.address)), c.text) << c.address;
    }
}

TEST(PortFromText, AcceptsPortsAndNamesWhatIsWrong) {
    EXPECT_EQ(portFromText("58080"), 58080);
    EXPECT_EQ(portFromText("1"), 1);
    EXPECT_EQ(portFromText("+443"), 443);
    EXPECT_EQ(portFromText("65535"), 65535);

    struct Failure {
        const char* text;
        const char* message;
    };
    // Two separate refusals: text that is no 32-bit integer, then an integer outside 1 to 65535.
    // 4294967376 is 2^32 + 80, so a conversion that wrapped round would accept it as port 80.
    const Failure failures[] = {
        {"", "'' is not a valid integer value"},
        {"58o80", "'58o80' is not a valid integer value"},
        {" 80", "' 80' is not a valid integer value"},
        {"80 ", "'80 ' is not a valid integer value"},
        {"8.0", "'8.0' is not a valid integer value"},
        {"+-8", "'+-8' is not a valid integer value"},
        {"4294967376", "'4294967376' is not a valid integer value"},
        {"0", "'0' is not a valid port number (1 to 65535)"},
        {"-1", "'-1' is not a valid port number (1 to 65535)"},
        {"65536", "'65536' is not a valid port number (1 to 65535)"},
    };
    for (const auto& f : failures) {
        try {
            portFromText(f.text);
            // Reached just when nothing was thrown; without it, a text wrongly accepted would pass
            // unnoticed.
            ADD_FAILURE() << "no error for '" << f.text << "'";
        } catch (const Error& error) {
            EXPECT_EQ(error.typeName(), "EConvertError");
            EXPECT_EQ(error.message(), f.message);
        }
    }
}

TEST(NameValueList, FindsWithoutRegardToCaseAndSetReplacesAll) {
    NameValueList list;
    list.add("Pragma", "one");
    list.add("X-Other", "x");
    list.add("pragma", "two");
    EXPECT_EQ(list.value("PRAGMA"), "one");
    EXPECT_FALSE(list.find("missing").has_value());
    list.set("PRAGMA", "three");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.entries()[0], (NameValueList::Entry{"Pragma", "three"}));
    // With no entry of that name, set() appends at the end.
    list.set("New", "n");
    EXPECT_EQ(list.entries().back(), (NameValueList::Entry{"New", "n"}));
    list.remove("x-other");
    EXPECT_FALSE(list.contains("X-Other"));
}

}  // namespace
}  // namespace velmora
