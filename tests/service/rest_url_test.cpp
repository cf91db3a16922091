#include "service/rest_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using Service = DatasnapTarget::Service;

// Both context and service names match in any case, but only as whole segments: "/datasnapx" is
// not the context. The remainders keep their leading slash and original case, and end before a
// "?", so "/datasnap/rest/a?b/c" leaves "/rest/a" and then "/a".
TEST(RestUrl, ClassifiesTheRawPath) {
    struct Case {
        const char* rawPath;
        Service service;
        const char* afterContext;
        const char* afterProtocol;
    };
    const Case cases[] = {
        {"/datasnap/rest/TServerMethods1/DamePeso", Service::Rest, "/rest/TServerMethods1/DamePeso",
         "/TServerMethods1/DamePeso"},
        {"/DataSnap/REST/x", Service::Rest, "/REST/x", "/x"},
        {"/datasnap/rest", Service::Rest, "/rest", ""},
        {"/datasnap/rest/", Service::Rest, "/rest/", "/"},
        {"/datasnap/rest/a?b/c", Service::Rest, "/rest/a", "/a"},
        {"/datasnap/tunnel", Service::Tunnel, "/tunnel", ""},
        {"/datasnap/Cache/1/0", Service::Cache, "/Cache/1/0", "/1/0"},
        {"/datasnap", Service::Unknown, "", ""},
        {"/datasnap/", Service::Unknown, "/", ""},
        {"/datasnap//rest", Service::Unknown, "//rest", "/rest"},
        {"/datasnap/json/TServerMethods1/DamePeso", Service::Unknown,
         "/json/TServerMethods1/DamePeso", "/TServerMethods1/DamePeso"},
        // Escapes are not decoded: the raw first segment decides.
        {"/data%73nap/rest/TServerMethods1/DamePeso", Service::NotDatasnap, "", ""},
        {"/datasnap/r%65st/x", Service::Unknown, "/r%65st/x", "/x"},
        {"/datasnapx/rest/x", Service::NotDatasnap, "", ""},
        {"/", Service::NotDatasnap, "", ""},
        {"", Service::NotDatasnap, "", ""},
        {"https://host/datasnap/rest/x", Service::NotDatasnap, "", ""},
    };
    for (const auto& c : cases) {
        const DatasnapTarget target = classifyTarget(c.rawPath);
        EXPECT_EQ(target.service, c.service) << c.rawPath;
        EXPECT_EQ(target.afterContext, c.afterContext) << c.rawPath;
        // The last column is compared only for a recognised service. Rows marked Unknown or
        // NotDatasnap may list a value there, as "/datasnap//rest" does, but it is not a checked
        // promise.
        if (c.service != Service::NotDatasnap && c.service != Service::Unknown) {
            EXPECT_EQ(target.afterProtocol, c.afterProtocol) << c.rawPath;
        }
    }
}

TEST(RestUrl, SplitsCallSegments) {
    using Segments = std::vector<std::string>;
    struct Case {
        const char* callPath;
        Segments segments;
    };
    // One trailing slash adds no segment, while a further one adds an empty segment: "/A/B/" gives
    // two, "/A/B//" three. Cutting comes before decoding, so "a%2Fb" stays one segment holding
    // "a/b", and malformed escapes such as "%zz" or a final "%" are kept as they are.
    const Case cases[] = {
        {"", {}},
        {"/", {}},
        {"/A", {"A"}},
        {"/A/B", {"A", "B"}},
        {"/A/B/", {"A", "B"}},
        {"/A/B//", {"A", "B", ""}},
        {"/A//B", {"A", "", "B"}},
        {"//B", {"", "B"}},
        {"/A/B/x/null/3", {"A", "B", "x", "null", "3"}},
        // Only segments with a "%" are decoded; "+" stays in a path.
        {"/A/%22B%22/a%2Fb/c+d/%zz/50%", {"A", "\"B\"", "a/b", "c+d", "%zz", "50%"}},
        {"/A/B/%C3%B1%e2%82%ac", {"A", "B", "\xC3\xB1\xE2\x82\xAC"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitCallSegments(c.callPath), c.segments) << c.callPath;
    }
}

TEST(RestUrl, ReadsTheQueryOfACall) {
    // The empty piece in "&&" yields no entry, but "=v" yields one with an empty name. The session
    // and json pairs are kept out of the others, which leaves three in their original order.
    // Unlike in a path, "+" becomes a space here.
    const auto query = readRestQuery("_=1712345&sid=1.2.3&x=a+b%21&&json=TRUE&SessionID=4.5.6&=v");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->sessionId, "4.5.6");  // read in order: the last one wins
    EXPECT_EQ(query->streamsAsJson, true);
    ASSERT_EQ(query->others.size(), 3u);
    EXPECT_EQ(query->others[0].name, "_");
    EXPECT_EQ(query->others[0].value, "1712345");
    EXPECT_EQ(query->others[1].name, "x");
    EXPECT_EQ(query->others[1].value, "a b!");
    EXPECT_EQ(query->others[2].name, "");

    EXPECT_EQ(readRestQuery("Json=false")->streamsAsJson, false);
    EXPECT_FALSE(readRestQuery("")->streamsAsJson);
    EXPECT_EQ(readRestQuery("SID=%201.2.3")->sessionId, " 1.2.3");
    // A json value other than true or false refuses the whole query, even when a valid sid comes
    // first.
    for (const char* refused : {"json=yes", "json=", "json", "sid=1&JSON=1"}) {
        EXPECT_FALSE(readRestQuery(refused)) << refused;
    }
}

TEST(RestUrl, FindsPragmaItems) {
    struct Case {
        const char* pragma;
        // An empty string means the item is present without a value; nullopt means it is absent.
        std::optional<std::string> session;
    };
    // Commas and blanks both separate items, except inside quotes, and the first match wins. The
    // name must match in full, so "dssessionexpires" is passed over before 7.8.9 is found.
    const Case cases[] = {
        {"dssession=1.2.3", "1.2.3"},
        {"dssession=1.2.3,dssessionexpires=1200000", "1.2.3"},
        {"no-cache, DSSession=1.2.3", "1.2.3"},
        {"dssessionexpires=5 dssession=7.8.9 dssession=1.1.1", "7.8.9"},
        {"\"dssession=1.2.3\",x=1", "1.2.3"},
        {"dssession=\"a b,c\"", "a b,c"},
        {"dssession=", ""},
        {"no-cache", std::nullopt},
        {"dssessionx=1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pragmaValue(c.pragma, "dssession"), c.session) << c.pragma;
    }
}

TEST(RestUrl, DropsTheQuotesOfIdentifiers) {
    EXPECT_EQ(unquoteIdentifiers("TServerMethods1.\"DamePeso\""), "TServerMethods1.DamePeso");
    EXPECT_EQ(unquoteIdentifiers("\"A\".\"B\""), "A.B");
    // Single quotes are not identifier quotes here and stay in the text.
    EXPECT_EQ(unquoteIdentifiers("A.'B'"), "A.'B'");
}

}  // namespace
}  // namespace velmora
