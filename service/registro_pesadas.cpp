/*
 * Adds the fleet publisher's methods to an existing class description and shapes the publisher's
 * state as JSON. It has to run before that description is moved into the registry. The lambdas
 * keep plain pointers to the reading and the publisher, so both must outlive them.
 */
#include "service/registro_pesadas.h"

#include "common/error.h"
#include "service/current_session.h"

namespace velmora {

nlohmann::json estadoMqttJson(const FleetState& state) {
    nlohmann::json object = nlohmann::json::object();
    object["estado"] = state.estado;
    object["servidor"] = state.servidor;
    object["enCola"] = state.enCola;
    // Null until there is a delivered number, so the key is present in every answer.
    object["ultimaEntregada"] =
        state.ultimaEntregada ? nlohmann::json(*state.ultimaEntregada) : nlohmann::json(nullptr);
    object["descartadas"] = state.descartadas;
    object["motivo"] = state.motivo;
    return object;
}

void addFleetMethods(ClassDescription& lecturaBascula, const WeightReading& reading,
                     FleetLink* fleet) {
    const WeightReading* source = &reading;
    lecturaBascula.methods.push_back(
        {"RegistraPesada", {}, ValueType::Integer, [source, fleet](std::vector<Value>&) {
             // Tested at call time: without a publisher the method is still listed, and calling it
             // gives this error.
             if (fleet == nullptr) {
                 throw Error("EMqtt", "La publicación MQTT está desactivada");
             }
             const auto session = currentSession();
             const std::string cliente = session ? std::string(session->remoteIp()) : "";
             return Value::integer(
                 static_cast<std::int64_t>(fleet->RegistraPesada(source->snapshot(), cliente)));
         }});
    // A weighing is a record the fleet and the journal keep.
    lecturaBascula.methods.back().access = MethodAccess::Change;
    lecturaBascula.methods.push_back(
        {"DameEstadoMqtt", {}, ValueType::Json, [fleet](std::vector<Value>&) {
             FleetState state;
             // A missing publisher is a state to report here, not an error; the other fields keep
             // FleetState's defaults.
             if (fleet == nullptr) {
                 state.estado = "desactivado";
             } else {
                 state = fleet->DameEstadoMqtt();
             }
             return Value::json(estadoMqttJson(state));
         }});
}

}  // namespace velmora
