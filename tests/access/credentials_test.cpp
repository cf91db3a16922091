#include "access/credentials.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct HeaderCase {
    const char* header;
    Credential::Kind kind;
    const char* userName;
    const char* password;
    const char* token;
};

class AuthorizationHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(AuthorizationHeader, IsReadAsItsSchemeSays) {
    const auto& c = GetParam();
    const Credential credential = parseAuthorization(c.header);
    EXPECT_EQ(credential.kind, c.kind);
    EXPECT_EQ(credential.userName, c.userName);
    EXPECT_EQ(credential.password, c.password);
    EXPECT_EQ(credential.token, c.token);
}

using K = Credential::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizationHeader,
    ::testing::Values(HeaderCase{"", K::None, "", "", ""}, HeaderCase{"   ", K::None, "", "", ""},
                      // ana:secreto
                      HeaderCase{"Basic YW5hOnNlY3JldG8=", K::Basic, "ana", "secreto", ""},
                      HeaderCase{"  bAsIc   YW5hOnNlY3JldG8=  ", K::Basic, "ana", "secreto", ""},
                      // ana:se:cre:to -- the password keeps every later colon
                      HeaderCase{"Basic YW5hOnNlOmNyZTp0bw==", K::Basic, "ana", "se:cre:to", ""},
                      // "ana" alone: a name and no password
                      HeaderCase{"Basic YW5h", K::Basic, "ana", "", ""},
                      HeaderCase{"Basic ***", K::Basic, "", "", ""},
                      HeaderCase{"Basic", K::Basic, "", "", ""},
                      HeaderCase{"Bearer abc-._~+/DEF==", K::Bearer, "", "", "abc-._~+/DEF=="},
                      HeaderCase{"bearer 0123abcd", K::Bearer, "", "", "0123abcd"},
                      HeaderCase{"Bearer", K::Bearer, "", "", ""},
                      HeaderCase{"Bearer a b", K::Bearer, "", "", ""},
                      HeaderCase{"Bearer =abc", K::Bearer, "", "", ""},
                      HeaderCase{"Bearer ab=c", K::Bearer, "", "", ""},
                      HeaderCase{"Digest username=\"ana\"", K::Unsupported, "", "", ""},
                      HeaderCase{"Basicx YW5h", K::Unsupported, "", "", ""}));

}  // namespace
}  // namespace velmora
