// What the /tramas page stands on, on the real executable with a
// pseudo-terminal scale: the frame history (DameTramas), trying a pasted
// description (TFormatos.ProbarFormato) and the frames' event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/running_program.h"
#include "tests/web/tls_test_client.h"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kDameTramas = "/datasnap/rest/TLecturaBascula/DameTramas";
const std::string kProbarFormato = "/datasnap/rest/TFormatos/ProbarFormato";
const std::string kEventosTramas = "/eventos/tramas";

// The program reading by the shipped SMA description.
ProgramOptions smaScale(std::map<std::string, std::string> more = {}) {
    // The format number selects a description read from a file, and the second setting names that
    // file. It is found because the shipped `formatos` directory is copied from beside the
    // executable into the home.
    ProgramOptions options{
        .settings = {{"Formato Bascula", "7"}, {"Formato Personalizado", "sma.json"}},
        .prepare = [](const std::filesystem::path& home) {
            // Trying a description is an operador's.
            writeTestUsers(home.parent_path() / "registry.json");
            std::filesystem::copy(
                std::filesystem::path(VELMORA_EXECUTABLE).parent_path() / "formatos",
                home / "formatos");
        }};
    // std::map::merge leaves keys that are already there untouched, so `more` can add settings but
    // cannot replace the two that choose the SMA description.
    options.settings.merge(more);
    return options;
}

// Results come wrapped as {"result":[value]}, and this takes the value out. An answer such as
// {"error":"..."} has no result and gives null instead. A body that is not JSON makes the indexing
// throw.
Json resultOf(const HttpAnswer& answer) {
    return Json::parse(answer.body, nullptr, false)["result"][0];
}

// A null result has no "tramas", and its size counts as 0, so the polling loops in the tests
// simply ask again after an error answer.
Json tramas(const RunningProgram& program) {
    return resultOf(program.get(kDameTramas));
}

// The description is the request body itself, with no wrapper around it, sent with an operador's
// credentials.
HttpAnswer probar(const RunningProgram& program, const std::string& description) {
    return program.ask("POST", kProbarFormato,
                       "Content-Type: application/json\r\n" + kOperadorBasic, description);
}

// A description of lines "<status>,<weight> kg" CR LF, with one sample that
// passes and one that fails.
const std::string kLineas = R"j({"nombre": "lineas", "paridad": "ninguna",
    "trama": {"fin": "\r"},
    "patron": "\\A\\n?(?P<estado>[ ZOUET])[0-9](?P<modo>[GN]).*?(?P<peso>[0-9.]+)(?P<unidad>kg) *\\r\\z",
    "estados": {"estable": [" "], "sobrecarga": ["O"]},
    "modos": {"bruto": ["G"], "neto": ["N"]},
    "muestras": [{"trama": " 1G 5.025kg \r", "peso": "5.025", "estado": "estable"},
                 {"trama": " 1G 7kg \r", "peso": "8"}]})j";

TEST(Commissioning, DameTramasKeepsEachFrameWithItsReadingOrReasonAndTheRawChunks) {
    RunningProgram program(smaScale());
    ASSERT_EQ(program.scale().receive(3, 5s), "\nW\r");  // the description's poll
    // The leading LF belongs to the frame, which is why it shows up as <LF> and 0A in the
    // expectations below.
    program.scale().send("\n 1N       5.025kg \r");
    // Seven bytes that fit no reading: LF, '?', STX, "<b>" and CR. The '<' also ends the hex
    // escape; a 'b' right after \x02 would be taken as one more digit of it.
    program.scale().send("\n?\x02<b>\r");
    // Both frames must be there before they are indexed, so the test stops here if they never
    // come.
    ASSERT_TRUE(eventually([&] { return tramas(program)["tramas"].size() == 2; }));

    const Json got = tramas(program);
    const Json& read = got["tramas"][0];
    EXPECT_EQ(read["texto"], "<LF> 1N       5.025kg <CR>");
    // Eleven characters are four bytes in hex with three spaces between them: LF, space, '1' and
    // 'N'.
    EXPECT_EQ(read["hex"].get<std::string>().substr(0, 11), "0A 20 31 4E");
    // The whole object is compared, so an extra field would fail too. The weight is text, which
    // keeps the decimals as the scale sent them.
    EXPECT_EQ(read["lectura"],
              Json({{"peso", "5.025"}, {"unidad", "kg"}, {"modo", "neto"}, {"estado", "estable"}}));
    EXPECT_FALSE(read.contains("motivo"));
    EXPECT_TRUE(read["hora"].get<std::string>().ends_with("Z")) << read["hora"];

    // The frame that gave nothing: its bytes escaped (a '<' too), its reason.
    const Json& unread = got["tramas"][1];
    // Control bytes are named in angle brackets, so a real '<' is written <x3C> to tell it from
    // the start of a name. The '>' needs no such care and stays as it is.
    EXPECT_EQ(unread["texto"], "<LF>?<STX><x3C>b><CR>");
    EXPECT_EQ(unread["hex"], "0A 3F 02 3C 62 3E 0D");
    EXPECT_EQ(unread["motivo"], "la trama no coincide con el patrón");
    EXPECT_FALSE(unread.contains("lectura"));
    EXPECT_LT(read["numero"].get<int>(), unread["numero"].get<int>());

    // The chunks as they came, whatever the framer made of them.
    std::string raw;
    // Where one chunk ends and the next begins depends on how the bytes were read from the line,
    // so only their joined text is compared.
    for (const Json& chunk : got["trozos"]) {
        raw += chunk["texto"].get<std::string>();
    }
    EXPECT_EQ(raw, "<LF> 1N       5.025kg <CR><LF>?<STX><x3C>b><CR>");
}

TEST(Commissioning, ProbarFormatoTriesADescriptionOnItsSamplesAndTheLastFrames) {
    RunningProgram program(smaScale());
    // One write with three frames: a stable net weight, an overload, and a '?' that no pattern
    // accepts. The program's own framing has to cut them apart.
    program.scale().send("\n 1N       5.025kg \r\nO1G       9.000kg \r\n?\r");
    ASSERT_TRUE(eventually([&] { return tramas(program)["tramas"].size() == 3; }));

    const HttpAnswer answer = probar(program, kLineas);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json trial = resultOf(answer);
    // A description counts as valid when it can be used, even though its second sample fails.
    EXPECT_EQ(trial["valida"], true);
    EXPECT_EQ(trial["nombre"], "lineas");
    ASSERT_EQ(trial["muestras"].size(), 2u);
    EXPECT_TRUE(trial["muestras"][0]["falla"].is_null());
    // That sample is wrong on purpose: its frame says 7kg and it declares "8", so the reading and
    // the mismatch are both reported.
    EXPECT_EQ(trial["muestras"][1]["lectura"]["peso"], "7");
    EXPECT_EQ(trial["muestras"][1]["falla"], "la trama dio peso \"7\", se esperaba \"8\"");

    // The kept bytes cut by the tried description's own framing (CR only).
    ASSERT_EQ(trial["tramas"].size(), 3u) << trial.dump();
    // Cutting after CR leaves each LF at the head of the next frame, and the tried pattern allows
    // for it with its optional \n. The space, '1' and 'N' that follow become estado, a skipped
    // digit and modo.
    EXPECT_EQ(trial["tramas"][0]["texto"], "<LF> 1N       5.025kg <CR>");
    EXPECT_EQ(trial["tramas"][0]["lectura"]["modo"], "neto");
    EXPECT_EQ(trial["tramas"][1]["lectura"]["peso"], "9.000");
    // The 'O' at the start of the second frame is looked up in the tried description's "estados"
    // list.
    EXPECT_EQ(trial["tramas"][1]["lectura"]["estado"], "sobrecarga");
    EXPECT_EQ(trial["tramas"][2]["motivo"], "la trama no coincide con el patrón");

    // Only tried: the program still reads by its own description.
    program.scale().send("\n 1G       1.500kg \r");
    // The count goes from 3 to 4, so the trial itself added nothing to the history.
    ASSERT_TRUE(eventually([&] { return tramas(program)["tramas"].size() == 4; }));
    // DamePeso gives a number, so 1.500 is written 1.5 here, unlike the text weights of the
    // frames.
    EXPECT_EQ(program.get(kDamePeso).body, "{\"result\":[1.5]}");
}

TEST(Commissioning, AnUnusableDescriptionGivesTheReadersReasonAndATooLongOneIsRefused) {
    RunningProgram program(smaScale());
    // Three ways to be unusable: no "trama", a pattern with an unclosed group, and a field that is
    // not known. `motivo` is a part of the expected reason, not always the whole of it.
    const struct {
        std::string description;
        std::string motivo;
    } cases[] = {
        {R"j({"nombre": "d", "paridad": "ninguna", "patron": "(?P<peso>[0-9]+)"})j",
         "campo \"trama\": falta: sin ella no hay cómo cortar las tramas"},
        {R"j({"nombre": "d", "paridad": "ninguna", "trama": {"fin": "\r"}, "patron": "(x"})j",
         "campo \"patron\""},
        {R"j({"nombre": "d", "paridad": "ninguna", "trama": {"fin": "\r"}, "patron": "(?P<peso>[0-9]+)",
            "color": "rojo"})j",
         "campo \"color\""},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = probar(program, c.description);
        // An unusable description is still a successful trial: the status is 200 and the verdict
        // is in "valida". Only a body that is too long gives an error status.
        ASSERT_EQ(answer.status, 200) << answer.body;
        const Json trial = resultOf(answer);
        EXPECT_EQ(trial["valida"], false) << c.description;
        EXPECT_NE(trial["motivo"].get<std::string>().find(c.motivo), std::string::npos)
            << trial["motivo"];
    }

    // Past the bound the body is not even parsed.
    const std::string tooLong = R"({"nombre": ")" + std::string(64 * 1024, 'x') + R"("})";
    // The body is 65550 bytes: 65536 times 'x' and 14 around them. It is well-formed JSON, so its
    // length is what gets it refused.
    const HttpAnswer refused = probar(program, tooLong);
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("65536 bytes"), std::string::npos) << refused.body;
}

// The frames' stream, as EventSource reads it.
class FrameSubscriber {
  public:
    // Throws when the handshake fails, so a subscriber that exists has already sent its request.
    // No credentials go with it.
    explicit FrameSubscriber(std::uint16_t port) : client_(port, options()) {
        if (!client_.handshake()) {
            throw std::runtime_error("handshake: " + client_.error());
        }
        client_.write("GET " + kEventosTramas + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    // Call this once before nextEvent(). The header ends in CR LF CR LF, which does not contain
    // "\n\n", so otherwise the header and the first event would come out as one block and read as
    // null.
    std::string header() { return upTo("\r\n\r\n"); }
    Json nextEvent() {
        const std::string block = upTo("\n\n");
        // A block that does not begin with "data: ", or the empty one upTo() gives when nothing
        // more came, is returned as null. The six characters of that prefix are cut off before
        // parsing.
        if (block.rfind("data: ", 0) != 0) {
            return Json();
        }
        return Json::parse(block.substr(6), nullptr, false);
    }

  private:
    static TlsClientOptions options() {
        TlsClientOptions options;
        options.timeout = 3s;
        return options;
    }
    // Returns everything up to and including `end` and keeps the rest for the next call. An empty
    // read gives up with an empty string, leaving what had arrived in pending_.
    std::string upTo(const std::string& end) {
        while (pending_.find(end) == std::string::npos) {
            const std::string got = client_.readSome();
            if (got.empty()) {
                return {};
            }
            pending_ += got;
        }
        // Points just past the terminator: with "data: {}\n\ndata" pending, find gives 8 and `at`
        // is 10, so "data" is left over.
        const auto at = pending_.find(end) + end.size();
        std::string block = pending_.substr(0, at);
        pending_.erase(0, at);
        return block;
    }

    TlsClient client_;
    // Bytes received but not yet handed out, since one read may hold the end of the header
    // together with the first event.
    std::string pending_;
};

TEST(Commissioning, TheFramesStreamSendsWhatComesAndHasItsOwnSubscriberBound) {
    RunningProgram program(smaScale({{"Suscriptores Tramas", "1"}}));
    // Takes the single place that the setting allows and holds it until the test ends.
    FrameSubscriber subscriber(program.port());
    ASSERT_NE(subscriber.header().find("HTTP/1.1 200"), std::string::npos);
    subscriber.nextEvent();  // what was kept when it began

    program.scale().send("\n 1G       2.250kg \r");
    Json frame;
    // Events without frames are passed over, ten at most, until one carries the frame just sent.
    for (int i = 0; i < 10 && frame.is_null(); ++i) {
        const Json event = subscriber.nextEvent();
        ASSERT_FALSE(event.is_null()) << "no event";
        if (!event["tramas"].empty()) {
            frame = event["tramas"][0];
        }
    }
    EXPECT_EQ(frame["lectura"]["peso"], "2.250");

    // The second watcher is refused; the reading's own stream is not.
    EXPECT_EQ(program.get(kEventosTramas).status, 503);
    // Loading the page takes no subscriber's place, so it is served while the stream is full.
    EXPECT_EQ(program.get("/tramas").status, 200);
}

}  // namespace
}  // namespace velmora::test_support
