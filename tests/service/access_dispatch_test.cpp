// Who may call what, as the REST layer decides it: every method of the
// registry against every kind of credential, with reads anonymous and not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <variant>

#include "access/access_control.h"
#include "common/scale_control.h"
#include "service/control_bascula.h"
#include "service/rest_dispatcher.h"
#include "service/server_classes.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using test_support::TempDir;

// The fixture hashes three passwords for every test, so a low iteration count keeps the suite
// quick.
constexpr std::uint32_t kCheapIterations = 1000;

// Stands in for the fleet and counts the weighings: the first call returns 1, the second 2. A test
// reads the count to see that an allowed call really arrived.
class RecordingFleet : public FleetLink {
  public:
    std::uint64_t RegistraPesada(const ReadingSnapshot&, const std::string&) override {
        return ++registered;
    }
    FleetState DameEstadoMqtt() const override { return {}; }
    std::uint64_t registered = 0;
};

// The window's side of the tare and zero, as the test sees it.
class RecordingControl : public ScaleControl {
  public:
    // Gives the tare back unchanged, so the body of the REST answer can be compared with the value
    // in the path.
    std::string FijaTara(const std::string& tare, const ChangeOrigin& origin) override {
        asked.push_back("FijaTara " + tare + " " + origin.user + " " + origin.address);
        return tare;
    }
    std::string QuitaTara(const ChangeOrigin& origin) override {
        asked.push_back("QuitaTara " + origin.user + " " + origin.address);
        return "0";
    }
    void PoneCero(const ChangeOrigin& origin) override {
        asked.push_back("PoneCero " + origin.user + " " + origin.address);
    }
    std::vector<std::string> asked;
};

// Keeps the password and token in clear so that tests can present them; the users file gets only a
// hash and a digest. The token is empty until the fixture's constructor fills it.
struct Person {
    const char* name;
    Role role;
    std::string password;
    std::string token;
};

class AccessDispatchTest : public ::testing::Test {
  protected:
    // The session clock stands still at 1000 and scheduling is manual, so no session changes by
    // itself during a test.
    AccessDispatchTest()
        : sessions([] { return std::int64_t{1000}; }, SessionRegistry::Scheduling::Manual) {
        UsersFile file;
        // Taken by reference because the new token must stay in people: bearer() needs the clear
        // text later, and the file holds only its digest.
        for (auto& person : people) {
            person.token = newToken();
            file.users.push_back({person.name,
                                  person.role,
                                  hashPassword(person.password, kCheapIterations),
                                  {tokenDigest(person.token)}});
        }
        // The file is written first, so it is complete by the time AccessControl is given the same
        // path.
        writeUsersFile(usersFilePath(dir / "registry.json"), file);
        access = std::make_unique<AccessControl>(usersFilePath(dir / "registry.json"));
        reading.setPeso("12.5");
        reading.setTara("0.00");
        reading.setUnidades("kg");
    }

    RestRequest request(const std::string& path, Credential credential = {}) {
        RestRequest r;
        r.method = "GET";
        r.rawPath = "/datasnap/rest/" + path;
        r.userAgent = "velmora-test/1.0";
        // Each request from an address of its own: one case's failure must
        // not delay the next.
        r.remoteAddress =
            "10.9." + std::to_string(nextAddress / 250) + "." + std::to_string(nextAddress % 250);
        ++nextAddress;
        r.protocolVersion = "HTTP/1.1";
        r.credential = std::move(credential);
        return r;
    }

    // Finds the first person with exactly this role; a higher role does not count. It throws if
    // people has nobody for it, so a role added to the registry needs a person here too.
    const Person& person(Role role) const {
        for (const auto& p : people) {
            if (p.role == role) {
                return p;
            }
        }
        throw std::logic_error("no such person");
    }

    // Declared before access, so it is destroyed after it: the directory object outlives the
    // AccessControl that was given a path inside it.
    TempDir dir;
    std::vector<Person> people = {{"lee", Role::Lector, "clave-lee", {}},
                                  {"opera", Role::Operador, "clave-opera", {}},
                                  {"jefa", Role::Administrador, "clave-jefa", {}}};
    std::unique_ptr<AccessControl> access;
    WeightReading reading;
    RecordingFleet fleet;
    RecordingControl scale;
    SessionRegistry sessions;
    int nextAddress = 1;
};

Credential basic(const std::string& name, const std::string& password) {
    return {Credential::Kind::Basic, name, password, {}};
}
Credential bearer(const std::string& token) {
    return {Credential::Kind::Bearer, {}, {}, token};
}

// The path that calls a method with a harmless argument where it takes one.
std::string pathOf(const std::string& className, const MethodDescription& method) {
    // Only parameters that take input add a segment. Text gets 5.5, which also passes as a tare,
    // and other types get 0, so FijaTara becomes "TLecturaBascula/FijaTara/5.5".
    std::string path = className + "/" + method.name;
    for (const auto& parameter : method.parameters) {
        if (parameter.takesInput()) {
            path += parameter.type == ValueType::Text ? "/5.5" : "/0";
        }
    }
    return path;
}

// Gives the role one step down, or nothing for Lector, which has none below it. The cast relies on
// the values of Role being consecutive and rising with the rights: Administrador gives Operador,
// and Operador gives Lector.
std::optional<Role> lowerRole(Role role) {
    if (role == Role::Lector) {
        return std::nullopt;
    }
    return static_cast<Role>(static_cast<int>(role) - 1);
}

// Walks the registry itself instead of a list of names, so a newly registered method is covered
// without touching the loops. Each method is judged by its own declared role; the counts at the
// end guard against a method that lost its role and would otherwise pass as open.
TEST_F(AccessDispatchTest, EveryMethodAgainstEveryKindOfCredential) {
    for (const bool anonymousReads : {true, false}) {
        const ServerMethodRegistry methods =
            makeServerMethodRegistry(reading, &fleet, {}, &scale, anonymousReads);
        const RestDispatcher dispatcher(methods, sessions, access.get());
        std::size_t protectedMethods = 0;
        for (const auto& serverClass : methods.classes()) {
            for (const auto& method : serverClass.methods) {
                const std::string path = pathOf(serverClass.name, method);
                const std::string what = path + (anonymousReads ? " (anonymous reads)" : "");
                // Builds a new request for each call, and with it a new address, so the many wrong
                // credentials below do not hold up the ones that follow.
                const auto statusWith = [&](Credential credential) {
                    return dispatcher.handle(request(path, std::move(credential))).statusCode;
                };
                if (!method.role) {
                    // Anyone may call it, whatever they offer: a credential
                    // is not even looked at.
                    EXPECT_NE(statusWith({}), 401) << what;
                    EXPECT_NE(statusWith(basic("lee", "mala")), 401) << what;
                    EXPECT_NE(statusWith(bearer("mala")), 401) << what;
                    continue;
                }
                ++protectedMethods;
                const Person& holder = person(*method.role);
                EXPECT_EQ(statusWith({}), 401) << what;
                // Three ways to be unknown: a real user with a wrong password, an unknown user
                // with a real password, and a real token with one character too many. All must
                // give 401, the same as offering nothing.
                EXPECT_EQ(statusWith(basic(holder.name, holder.password + "x")), 401) << what;
                EXPECT_EQ(statusWith(basic("nadie", holder.password)), 401) << what;
                EXPECT_EQ(statusWith(bearer(holder.token + "0")), 401) << what;
                // A valid credential whose role is too low gives 403, not 401: the person is known
                // but may not do this. Methods that ask for Lector skip this part, as no lower
                // role exists.
                if (const auto lower = lowerRole(*method.role)) {
                    const Person& below = person(*lower);
                    EXPECT_EQ(statusWith(basic(below.name, below.password)), 403) << what;
                    EXPECT_EQ(statusWith(bearer(below.token)), 403) << what;
                }
                // The right role, and any above it.
                for (const auto& p : people) {
                    // Checks only that access did not refuse. The method may still answer with
                    // some other status for the placeholder arguments, so 200 is not demanded.
                    if (grants(p.role, *method.role)) {
                        EXPECT_NE(statusWith(basic(p.name, p.password)), 401) << what << p.name;
                        EXPECT_NE(statusWith(basic(p.name, p.password)), 403) << what << p.name;
                        EXPECT_NE(statusWith(bearer(p.token)), 401) << what << p.name;
                        EXPECT_NE(statusWith(bearer(p.token)), 403) << what << p.name;
                    }
                }
            }
        }
        // The four changes always; with reads asking a credential, everything.
        if (anonymousReads) {
            // The four are RegistraPesada, FijaTara, QuitaTara and PoneCero.
            EXPECT_EQ(protectedMethods, 4u);
        } else {
            std::size_t all = 0;
            for (const auto& serverClass : methods.classes()) {
                all += serverClass.methods.size();
            }
            EXPECT_EQ(protectedMethods, all);
        }
    }
}

TEST_F(AccessDispatchTest, RolesFollowTheKindOfMethod) {
    // The role a method asks for in each mode: anonymous when reads are open, asked when they need
    // a credential. An empty role means that no credential is needed.
    struct Case {
        const char* method;
        std::optional<Role> anonymous;
        std::optional<Role> asked;
    };
    const Case cases[] = {
        {"TServerMethods1.DamePeso", std::nullopt, Role::Lector},
        {"TLecturaBascula.DameLectura", std::nullopt, Role::Lector},
        {"TLecturaBascula.EsperaPesoEstable", std::nullopt, Role::Lector},
        {"TLecturaBascula.RegistraPesada", Role::Operador, Role::Operador},
        {"TLecturaBascula.FijaTara", Role::Operador, Role::Operador},
        {"TLecturaBascula.QuitaTara", Role::Operador, Role::Operador},
        {"TLecturaBascula.PoneCero", Role::Operador, Role::Operador},
        {"DSAdmin.GetServerMethods", std::nullopt, Role::Administrador},
        {"DSMetadata.GetProcedures", std::nullopt, Role::Lector},
    };
    // Both registries share the same reading, fleet and scale and differ only in the last
    // argument, so any difference in roles comes from that flag.
    const auto open = makeServerMethodRegistry(reading, &fleet, {}, &scale, true);
    const auto closed = makeServerMethodRegistry(reading, &fleet, {}, &scale, false);
    for (const auto& c : cases) {
        EXPECT_EQ(open.find(c.method)->method.role, c.anonymous) << c.method;
        EXPECT_EQ(closed.find(c.method)->method.role, c.asked) << c.method;
    }
}

TEST_F(AccessDispatchTest, RefusalIsTheErrorEnvelopeWithAChallenge) {
    const auto methods = makeServerMethodRegistry(reading, &fleet, {}, &scale);
    const RestDispatcher withUsers(methods, sessions, access.get());
    // Built without an AccessControl, so it has no users to check a credential against.
    const RestDispatcher withoutUsers(methods, sessions);

    const auto missing = withUsers.handle(request("TLecturaBascula/QuitaTara"));
    EXPECT_EQ(missing.statusCode, 401);
    EXPECT_EQ(nlohmann::json::parse(missing.body),
              nlohmann::json({{"error",
                               "TLecturaBascula.QuitaTara necesita una credencial con el rol "
                               "operador"}}));
    std::vector<std::string> challenges;
    bool pragma = false;
    // WWW-Authenticate appears twice, once per scheme, so the values are collected in a list. The
    // comparison below then also fixes their number and order: Basic first, Bearer second.
    for (const auto& [name, value] : missing.headers) {
        if (name == "WWW-Authenticate") {
            challenges.push_back(value);
        }
        pragma = pragma || name == "Pragma";
    }
    EXPECT_EQ(challenges,
              (std::vector<std::string>{"Basic realm=\"velmora-bascula\", charset=\"UTF-8\"",
                                        "Bearer realm=\"velmora-bascula\""}));
    EXPECT_TRUE(pragma);

    // The credential is one that withUsers would accept. Here it still gets 401, with a message
    // saying that there are no users, so a protected method stays closed when no users are set up.
    const auto noUsers =
        withoutUsers.handle(request("TLecturaBascula/QuitaTara", basic("opera", "clave-opera")));
    EXPECT_EQ(noUsers.statusCode, 401);
    EXPECT_NE(noUsers.body.find("No hay usuarios"), std::string::npos) << noUsers.body;

    const auto wrongRole =
        withUsers.handle(request("TLecturaBascula/QuitaTara", bearer(person(Role::Lector).token)));
    EXPECT_EQ(wrongRole.statusCode, 403);
    EXPECT_NE(wrongRole.body.find("El usuario lee no tiene el rol operador"), std::string::npos)
        << wrongRole.body;
    // None of the three refusals may have reached the scale.
    EXPECT_TRUE(scale.asked.empty());
}

TEST_F(AccessDispatchTest, RefusedCredentialsAnswerIsHeldUntilTheAddressMayTryAgain) {
    const auto methods = makeServerMethodRegistry(reading, &fleet, {}, &scale);
    const RestDispatcher dispatcher(methods, sessions, access.get());
    RestRequest wrong = request("TLecturaBascula/PoneCero", basic("opera", "mala"));
    // Taken before begin(), so the time measured to askAgainBy() cannot come out shorter than the
    // delay itself.
    const auto before = std::chrono::steady_clock::now();
    auto begun = dispatcher.begin(wrong);
    // begin() gives either a finished answer or a pending call. A null pointer here would mean
    // that the refusal was answered at once instead of being held.
    auto* held = std::get_if<std::unique_ptr<PendingRestCall>>(&begun);
    ASSERT_NE(held, nullptr);
    const auto by = (*held)->askAgainBy();
    EXPECT_GE(by - before, AccessControl::kFirstDelay);
    // The extra second leaves room for a slow machine between the two clock readings.
    EXPECT_LE(by - before, AccessControl::kFirstDelay + std::chrono::seconds(1));
    // The delay has not run out yet, so there is no answer to give.
    EXPECT_FALSE((*held)->answer(false));
    const auto answer = (*held)->answer(true);  // the server stops: now
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusCode, 401);
    bool retryAfter = false;
    for (const auto& [name, value] : answer->headers) {
        retryAfter = retryAfter || (name == "Retry-After" && (value == "1" || value == "0"));
    }
    EXPECT_TRUE(retryAfter);

    // Meanwhile the same address is not judged, even with the right password.
    RestRequest right = wrong;
    // The copy keeps the remote address of the wrong attempt, which is the point of this step;
    // request() would have handed out a new one and the password would have been judged.
    right.credential = basic("opera", "clave-opera");
    EXPECT_EQ(dispatcher.handle(right).statusCode, 401);
    EXPECT_TRUE(scale.asked.empty());
}

TEST_F(AccessDispatchTest, ChangesSayWhoMadeThem) {
    const auto methods = makeServerMethodRegistry(reading, &fleet, {}, &scale);
    std::vector<std::string> logged;
    // The dispatcher passes its log lines to this callback, and they are kept for comparison.
    const RestDispatcher dispatcher(methods, sessions, access.get(),
                                    [&logged](const std::string& line) { logged.push_back(line); });
    RestRequest call = request("TLecturaBascula/FijaTara/2.75", basic("opera", "clave-opera"));
    const auto answer = dispatcher.handle(call);
    EXPECT_EQ(answer.statusCode, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"result":["2.75"]})");
    ASSERT_EQ(scale.asked.size(), 1u);
    // The user and address come from the request and its credential, through the dispatcher, to
    // the ChangeOrigin that the scale receives. The log line below must name the same two.
    EXPECT_EQ(scale.asked[0], "FijaTara 2.75 opera " + call.remoteAddress);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0],
              "Cambio: TLecturaBascula.FijaTara por el usuario opera desde " + call.remoteAddress);

    // An Administrador calls a method that asks only for Operador, and the log names the token's
    // owner although the request carries no user name. Only the start of the address is compared,
    // because the request is a temporary.
    const auto byToken = dispatcher.handle(
        request("TLecturaBascula/RegistraPesada", bearer(person(Role::Administrador).token)));
    EXPECT_EQ(byToken.statusCode, 200) << byToken.body;
    EXPECT_EQ(fleet.registered, 1u);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[1].find("RegistraPesada por el usuario jefa desde 10.9."), std::string::npos)
        << logged[1];
}

TEST_F(AccessDispatchTest, TareMustBeAWeight) {
    const auto methods = makeServerMethodRegistry(reading, &fleet, {}, &scale);
    const RestDispatcher dispatcher(methods, sessions, access.get());
    // In order: letters, two decimal points, an encoded <b>, a sign without digits, no digit
    // before the point, none after it, and a run of 17 digits.
    for (const char* refused : {"abc", "1.2.3", "%3Cb%3E", "-", ".5", "5.", "12345678901234567"}) {
        const auto answer = dispatcher.handle(request(
            std::string("TLecturaBascula/FijaTara/") + refused, basic("opera", "clave-opera")));
        // The credential is good, so the answer is 500 and not 401 or 403: the refusal concerns
        // the value, after access was granted.
        EXPECT_EQ(answer.statusCode, 500) << refused;
    }
    EXPECT_TRUE(scale.asked.empty());
    // Checked directly on isTareText(), without the dispatcher: zero, a negative weight and a
    // decimal comma are all valid.
    for (const char* accepted : {"0", "-1.5", "12,50", "0.00"}) {
        EXPECT_TRUE(isTareText(accepted)) << accepted;
    }
}

TEST_F(AccessDispatchTest, MetadataShowsEachMethodsRole) {
    const auto methods = makeServerMethodRegistry(reading, &fleet, {}, &scale);
    const RestDispatcher dispatcher(methods, sessions, access.get());
    // Sent without a credential and answered with 200, so with the registry's default setting
    // anyone can look up which role a method needs.
    const auto answer = dispatcher.handle(request("DSMetadata/GetProcedures/TLecturaBascula.*"));
    ASSERT_EQ(answer.statusCode, 200);
    const auto table = nlohmann::json::parse(answer.body)["result"][0];
    EXPECT_EQ(table["columns"][2]["name"], "Rol");
    std::map<std::string, std::string> roles;
    // Column 0 holds the method's full name and column 2 its role, the column checked just above.
    // A method that anyone may call shows "ninguno".
    for (const auto& row : table["rows"]) {
        roles[row[0]] = row[2];
    }
    EXPECT_EQ(roles["TLecturaBascula.DameLectura"], "ninguno");
    EXPECT_EQ(roles["TLecturaBascula.FijaTara"], "operador");
    EXPECT_EQ(roles["TLecturaBascula.RegistraPesada"], "operador");
}

TEST_F(AccessDispatchTest, OnlyAnonymousReadsAreAnsweredOnTheConnectionsThread) {
    const auto open = makeServerMethodRegistry(reading, &fleet, {}, &scale, true);
    const auto closed = makeServerMethodRegistry(reading, &fleet, {}, &scale, false);
    const RestDispatcher openDispatcher(open, sessions, access.get());
    const RestDispatcher closedDispatcher(closed, sessions, access.get());
    // The request is the same in both checks and offers no credential; only the registry differs.
    // answersAtOnce() just says how the request would be handled, so no answer is looked at.
    EXPECT_TRUE(openDispatcher.answersAtOnce(request("TLecturaBascula/DameLectura")));
    EXPECT_FALSE(closedDispatcher.answersAtOnce(request("TLecturaBascula/DameLectura")));
}

}  // namespace
}  // namespace velmora
