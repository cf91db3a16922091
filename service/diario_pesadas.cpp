/*
 * Describes a class whose methods read the weighing journal and answer with JSON or text. The
 * description holds lambdas that run at each call; those that need the journal reach it through
 * one shared check, which fails the call when there is none. The journal is held by plain pointer,
 * so it must outlive the description.
 */
#include "service/diario_pesadas.h"

#include "common/error.h"

namespace velmora {
namespace {

// Refuses negatives before the cast, which would otherwise wrap: -1 would become
// 18446744073709551615 and be looked up as a record number.
std::uint64_t numberArgument(const Value& value, const char* name) {
    const std::int64_t given = value.asInteger();
    if (given < 0) {
        throw Error("EArgumentOutOfRange", std::string(name) + " no puede ser negativo");
    }
    return static_cast<std::uint64_t>(given);
}

}  // namespace

// The record's text goes out as one string, not as parsed JSON, so a client gets exactly the
// stored text to check against the hash.
nlohmann::json storedRecordJson(const JournalRecord& record) {
    nlohmann::json object = nlohmann::json::object();
    object["n"] = record.n;
    object["registro"] = record.text;
    object["hash"] = hexOf(record.hash);
    object["firma"] = hexOf(record.firma);
    return object;
}

nlohmann::json estadoDiarioJson(const JournalState& state) {
    nlohmann::json object = nlohmann::json::object();
    object["registros"] = state.registros;
    object["primero"] = state.primero;
    object["ultimo"] = state.ultimo;
    object["hashCabeza"] = state.hashCabeza;
    object["bytesUsados"] = state.bytesUsados;
    object["bytesLibres"] = state.bytesLibres;
    object["espacioBajo"] = state.espacioBajo;
    return object;
}

ClassDescription describeTDiarioPesadas(const Journal* journal, std::string offReason,
                                        std::string identificacion) {
    ClassDescription description{"TDiarioPesadas", "Session", {}};
    // The check runs when a method is called, not when the class is described, so the class exists
    // even without a journal and its methods explain why they fail. Each lambda below keeps its
    // own copy of this one, reason included.
    const auto opened = [journal, reason = std::move(offReason)]() -> const Journal& {
        if (journal == nullptr) {
            throw Error("EDiarioPesadas", reason.empty()
                                              ? std::string("El diario de pesadas está desactivado")
                                              : reason);
        }
        return *journal;
    };
    description.methods.push_back({"DamePesada",
                                   {{"n", ParameterDirection::In, ValueType::Integer}},
                                   ValueType::Json,
                                   [opened](std::vector<Value>& slots) {
                                       // The argument is checked before the journal, so a negative
                                       // n is reported as such even when the journal is off.
                                       const std::uint64_t n = numberArgument(slots.at(0), "n");
                                       const auto record = opened().record(n);
                                       if (!record) {
                                           throw Error("EDiarioPesadas",
                                                       "No hay pesada n=" + std::to_string(n));
                                       }
                                       return Value::json(storedRecordJson(*record));
                                   }});
    description.methods.push_back({"DamePesadas",
                                   {{"desde", ParameterDirection::In, ValueType::Integer},
                                    {"hasta", ParameterDirection::In, ValueType::Integer}},
                                   ValueType::Json,
                                   [opened](std::vector<Value>& slots) {
                                       const std::uint64_t desde =
                                           numberArgument(slots.at(0), "desde");
                                       const std::uint64_t hasta =
                                           numberArgument(slots.at(1), "hasta");
                                       // Starts as an explicit array, so a range without records
                                       // answers [] and not null.
                                       nlohmann::json list = nlohmann::json::array();
                                       for (const auto& record : opened().records(desde, hasta)) {
                                           list.push_back(storedRecordJson(record));
                                       }
                                       return Value::json(std::move(list));
                                   }});
    description.methods.push_back(
        {"DameEstadoDiario", {}, ValueType::Json, [opened](std::vector<Value>&) {
             return Value::json(estadoDiarioJson(opened().state()));
         }});
    description.methods.push_back(
        {"DameClavePublica", {}, ValueType::Text, [opened](std::vector<Value>&) {
             return Value::text(opened().publicKeyHex());
         }});
    // Does not go through opened(), so it answers even when there is no journal.
    description.methods.push_back(
        {"DameIdentificacion",
         {},
         ValueType::Text,
         [identificacion = std::move(identificacion)](std::vector<Value>&) {
             return Value::text(identificacion);
         }});
    return description;
}

}  // namespace velmora
