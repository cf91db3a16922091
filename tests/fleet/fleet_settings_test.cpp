// The fleet settings: what is accepted, what keeps publishing off and why.
#include "fleet/fleet_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using Values = std::map<std::string, std::string>;

// Runs the parser over a map in place of the stored settings. The host name supplies the station
// when none is set, and the comma is the decimal separator, so "12,5" means 12.5.
FleetSettingsResult parse(const Values& values, const std::string& host = "bascula-1") {
    return parseFleetSettings(
        [&](const char* key) {
            const auto found = values.find(key);
            // A missing key reads as empty text, so a test row lists only the settings it is
            // about.
            return found == values.end() ? std::string() : found->second;
        },
        host, ',');
}

// Builds a prefix with exactly that many levels, for example "n0/n1/n2" for 3. The tests use 64,
// which is accepted, and 65, which is refused.
std::string levels(int count) {
    std::string prefix = "n0";
    for (int i = 1; i < count; ++i) {
        prefix += "/n" + std::to_string(i);
    }
    return prefix;
}

// Distinctive enough that finding it in a summary or a refusal means the password leaked there.
constexpr char kSecret[] = "s3creta-clave";

TEST(FleetSettings, NoServersMeansOff) {
    EXPECT_TRUE(std::holds_alternative<FleetOff>(parse({})));
    // A value of blanks alone counts as no servers, not as an invalid list.
    EXPECT_TRUE(std::holds_alternative<FleetOff>(parse({{"MQTT Servidores", "  "}})));
}

TEST(FleetSettings, DefaultsAndAFullSetting) {
    const auto plain = parse({{"MQTT Servidores", "mqtt://broker:1883"}});
    // Checked with ASSERT because std::get throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<FleetSettings>(plain));
    const auto& defaults = std::get<FleetSettings>(plain);
    EXPECT_EQ(defaults.station, "bascula-1");
    // The default prefix followed by the station, which here came from the host name.
    EXPECT_EQ(defaults.topicRoot(), "velmora/bascula/bascula-1");
    EXPECT_EQ(defaults.queueBound, 100000u);
    EXPECT_FALSE(defaults.minimumNet);
    EXPECT_FALSE(defaults.tls());

    test_support::TempDir dir;
    // The CA file has to exist when the settings are parsed, as a path to a missing one is refused
    // in the table further down.
    test_support::writeFile(dir / "ca.pem", "pem");
    // Each optional setting is given a value unlike its default, and the list has a blank after
    // its comma and an IPv6 address in brackets. The prefix sits exactly at the 64-level limit.
    const auto full = parse({{"MQTT Servidores", "mqtts://a.example:8883, mqtts://[::1]:8884"},
                             {"MQTT Usuario", "planta"},
                             {"MQTT Clave", kSecret},
                             {"MQTT CA", (dir / "ca.pem").string()},
                             {"MQTT Estacion", "Linea_2-b"},
                             {"MQTT Prefijo", levels(64)},
                             {"Peso Minimo Pesada", "12,5"},
                             {"MQTT Cola Maxima", "500"}});
    ASSERT_TRUE(std::holds_alternative<FleetSettings>(full));
    const auto& settings = std::get<FleetSettings>(full);
    ASSERT_EQ(settings.servers.size(), 2u);
    // The library is given the scheme "ssl" where the setting says "mqtts".
    EXPECT_EQ(settings.servers[0].libraryUri(), "ssl://a.example:8883");
    // The host is kept without its brackets, and text() puts them back so that the port stays
    // distinguishable from the address.
    EXPECT_EQ(settings.servers[1].host, "::1");
    EXPECT_EQ(settings.servers[1].text(), "mqtts://[::1]:8884");
    EXPECT_EQ(settings.station, "Linea_2-b");
    EXPECT_EQ(settings.minimumNet, 12.5);
    EXPECT_EQ(settings.queueBound, 500u);
    const std::string summary = fleetSettingsSummary(settings);
    // The summary names the servers and the user but must leave the password out.
    EXPECT_NE(summary.find("mqtts://a.example:8883, mqtts://[::1]:8884"), std::string::npos);
    EXPECT_NE(summary.find("planta"), std::string::npos);
    EXPECT_EQ(summary.find(kSecret), std::string::npos) << summary;
}

// A set of values that must be refused, with a fragment the reason has to contain. A fragment is
// enough to tell which rule refused it without fixing the whole wording.
struct RefusedCase {
    Values values;
    std::string said;  // part of the reason
};

TEST(FleetSettings, UnusableValuesKeepPublishingOffAndSayWhich) {
    const Values server{{"MQTT Servidores", "mqtts://broker:8883"}};
    auto with = [&](Values extra, const Values& base) {
        // insert() leaves existing keys alone, so a value in extra wins over the same key in base.
        extra.insert(base.begin(), base.end());
        return extra;
    };
    // Each row breaks one rule and is otherwise acceptable, so the reason can be tied to that
    // rule. Several values lie just past a limit: ports 0 and 65536, a station of 65 characters, a
    // prefix of 65 levels, and queue bounds of 0 and 1000001.
    const std::vector<RefusedCase> table = {
        {{{"MQTT Servidores", "http://broker:1883"}}, "MQTT Servidores no válido"},
        {{{"MQTT Servidores", "mqtt://broker"}}, "MQTT Servidores no válido"},
        {{{"MQTT Servidores", "mqtt://broker:0"}}, "MQTT Servidores no válido"},
        {{{"MQTT Servidores", "mqtt://broker:65536"}}, "MQTT Servidores no válido"},
        {{{"MQTT Servidores", "mqtt://bro ker:1883"}}, "MQTT Servidores no válido"},
        {{{"MQTT Servidores", "mqtt://a:1883,,mqtt://b:1883"}}, "MQTT Servidores no válido"},
        {{{"MQTT Servidores", "mqtts://a:8883,mqtt://b:1883"}}, "no se mezclan"},
        {with({{"MQTT Clave", kSecret}}, server), "MQTT Clave sin MQTT Usuario"},
        {{{"MQTT Servidores", "mqtt://broker:1883"},
          {"MQTT Usuario", "u"},
          {"MQTT Clave", kSecret}},
         "sin cifrar"},
        {with({{"MQTT CA", "/no/such/ca.pem"}}, server), "MQTT CA no válido"},
        {{{"MQTT Servidores", "mqtt://broker:1883"}, {"MQTT CA", "/etc/hostname"}}, "sin TLS"},
        {with({{"MQTT Estacion", "linea 2"}}, server), "MQTT Estacion no válido"},
        {with({{"MQTT Estacion", std::string(65, 'a')}}, server), "MQTT Estacion no válido"},
        {with({{"MQTT Prefijo", "planta/+/basculas"}}, server), "comodines"},
        {with({{"MQTT Prefijo", "planta/#"}}, server), "comodines"},
        {with({{"MQTT Prefijo", "planta//basculas"}}, server), "nivel vacío"},
        {with({{"MQTT Prefijo", "/planta"}}, server), "nivel vacío"},
        {with({{"MQTT Prefijo", "planta/"}}, server), "nivel vacío"},
        {with({{"MQTT Prefijo", "mi planta"}}, server), "sin blancos"},
        {with({{"MQTT Prefijo", levels(65)}}, server), "más de 64 niveles"},
        {with({{"Peso Minimo Pesada", "0"}}, server), "Peso Minimo Pesada no válido"},
        {with({{"Peso Minimo Pesada", "-5"}}, server), "Peso Minimo Pesada no válido"},
        {with({{"Peso Minimo Pesada", "diez"}}, server), "Peso Minimo Pesada no válido"},
        {with({{"MQTT Cola Maxima", "0"}}, server), "MQTT Cola Maxima no válido"},
        {with({{"MQTT Cola Maxima", "1000001"}}, server), "MQTT Cola Maxima no válido"},
        {with({{"MQTT Cola Maxima", "10k"}}, server), "MQTT Cola Maxima no válido"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.said);
        const auto result = parse(row.values);
        // ASSERT stops at the first row that is not refused, since there would be no reason to
        // read.
        ASSERT_TRUE(std::holds_alternative<FleetRefused>(result));
        const std::string& reason = std::get<FleetRefused>(result).reason;
        EXPECT_NE(reason.find(row.said), std::string::npos) << reason;
        // Checked on every row, so that a row which sets the password also proves that its refusal
        // does not quote it.
        EXPECT_EQ(reason.find(kSecret), std::string::npos) << reason;
    }
}

// The default station is the host name, so one that breaks the station rules is refused instead of
// being altered. The reason points to the host name because the user never typed a station.
// Underscores are fine in a station, as "Linea_2-b" shows, so here it is the dot that fails.
TEST(FleetSettings, AHostNameThatIsNoStationIdNeedsOneGiven) {
    const auto result = parse({{"MQTT Servidores", "mqtt://broker:1883"}}, "host_with.dot");
    ASSERT_TRUE(std::holds_alternative<FleetRefused>(result));
    EXPECT_NE(std::get<FleetRefused>(result).reason.find("nombre del equipo"), std::string::npos);
}

// The counterpart of the "sin cifrar" row above: the same user and password without TLS are
// refused for the host "broker" but accepted when every server is a loopback address or localhost.
TEST(FleetSettings, APasswordOverPlainTextStaysOnTheMachineOnly) {
    const auto local = parse({{"MQTT Servidores", "mqtt://127.0.0.1:1883,mqtt://localhost:1884"},
                              {"MQTT Usuario", "u"},
                              {"MQTT Clave", kSecret}});
    EXPECT_TRUE(std::holds_alternative<FleetSettings>(local));
}

}  // namespace
}  // namespace velmora
