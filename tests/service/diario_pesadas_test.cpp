// TDiarioPesadas as the REST layer calls it, over a real journal.
#include "service/diario_pesadas.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "service/server_classes.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using test_support::TempDir;

// Runs the method straight from its registry entry, with no URL, session or JSON envelope in
// between. The slots are the parameters by position, and the returned Value keeps its type, so
// callers read it with asJson or asText.
Value call(const ServerMethodRegistry& registry, const char* name, std::vector<Value> slots = {}) {
    const auto entry = registry.find(name);
    EXPECT_TRUE(entry) << name;
    return entry->method.invoke(slots);
}

// Folder and key file both lie inside dir, so the journal and its key belong to one test. The test
// declares dir before the journal, which is therefore destroyed first.
JournalOptions optionsIn(const TempDir& dir) {
    JournalOptions options;
    options.folder = dir / kJournalFolderName;
    options.keyFile = dir / kJournalKeyFileName;
    options.software = "velmora-bascula 0.1.0 sha256:abc";
    options.estacion = "linea-1";
    return options;
}

TEST(DiarioPesadas, AnswersRecordsAsStoredTheStateTheKeyAndTheIdentification) {
    TempDir dir;
    Journal journal(optionsIn(dir));
    WeighingEntry entry;
    entry.neto = 1250;
    entry.unidad = "kg";
    std::vector<JournalRecord> written;
    // Opening the journal has already written record 0, so these take n = 1, 2 and 3: written[i]
    // holds the record n = i + 1, and written[1] is what DamePesada(2) must answer.
    for (int i = 0; i < 3; ++i) {
        written.push_back(journal.append(entry));
    }
    WeightReading reading;
    const ServerMethodRegistry registry = makeServerMethodRegistry(
        reading, nullptr, {&journal, "", "velmora-bascula 0.1.0 sha256:abc"});

    const auto one = call(registry, "TDiarioPesadas.DamePesada", {Value::integer(2)}).asJson();
    EXPECT_EQ(one["n"], 2);
    EXPECT_EQ(one["registro"], written[1].text);
    EXPECT_EQ(one["hash"], hexOf(written[1].hash));
    EXPECT_EQ(one["firma"], hexOf(written[1].firma));

    // Asking from 2 with 50 runs past the last record, which is no error: the answer stops at n =
    // 3 and has two objects.
    const auto range =
        call(registry, "TDiarioPesadas.DamePesadas", {Value::integer(2), Value::integer(50)})
            .asJson();
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range[0]["n"], 2);
    EXPECT_EQ(range[1]["n"], 3);

    const auto estado = call(registry, "TDiarioPesadas.DameEstadoDiario").asJson();
    EXPECT_EQ(estado["registros"], 4);  // the opening record and three weighings
    EXPECT_EQ(estado["primero"], 0);
    EXPECT_EQ(estado["ultimo"], 3);
    EXPECT_EQ(estado["hashCabeza"], hexOf(written[2].hash));
    EXPECT_GT(estado["bytesUsados"].get<std::uint64_t>(), 0u);
    EXPECT_GT(estado["bytesLibres"].get<std::uint64_t>(), 0u);

    EXPECT_EQ(call(registry, "TDiarioPesadas.DameClavePublica").asText(), journal.publicKeyHex());
    EXPECT_EQ(call(registry, "TDiarioPesadas.DameIdentificacion").asText(),
              "velmora-bascula 0.1.0 sha256:abc");

    try {
        call(registry, "TDiarioPesadas.DamePesada", {Value::integer(99)});
        ADD_FAILURE() << "a record that is not there was answered";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "No hay pesada n=99");
    }
}

TEST(DiarioPesadas, WithoutAJournalItsMethodsSayWhyAndTheIdentificationIsStillGiven) {
    WeightReading reading;
    // The second text is the reason handed over with a null journal; it comes back word for word
    // as the error's message, while the third text answers DameIdentificacion without needing a
    // journal.
    const ServerMethodRegistry registry = makeServerMethodRegistry(
        reading, nullptr, {nullptr, "Diario de pesadas no disponible: disco lleno", "id"});
    for (const char* method :
         {"TDiarioPesadas.DameEstadoDiario", "TDiarioPesadas.DameClavePublica"}) {
        try {
            call(registry, method);
            ADD_FAILURE() << method;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), "Diario de pesadas no disponible: disco lleno");
        }
    }
    EXPECT_EQ(call(registry, "TDiarioPesadas.DameIdentificacion").asText(), "id");
}

}  // namespace
}  // namespace velmora
