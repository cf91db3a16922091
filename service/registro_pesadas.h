#pragma once

#include <nlohmann/json.hpp>

#include "common/fleet_link.h"
#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The fleet's methods of TLecturaBascula, over the publisher that the entry
// point hands in (none when the program has no publisher):
//   RegistraPesada  queues a weighing of the current reading and answers its n
//   DameEstadoMqtt  the connection state, the server in use, the queued
//                   weighings and the last n delivered
void addFleetMethods(ClassDescription& lecturaBascula, const WeightReading& reading,
                     FleetLink* fleet);

// DameEstadoMqtt's object.
nlohmann::json estadoMqttJson(const FleetState& state);

}  // namespace velmora
