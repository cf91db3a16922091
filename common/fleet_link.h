#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/weight_reading.h"

namespace velmora {

// What the fleet publisher tells DameEstadoMqtt.
struct FleetState {
    // "desactivado", "detenido", "conectando", "conectado" or "desconectado".
    std::string estado;
    // The broker in use, or the one tried last ("mqtts://host:port"); empty
    // when none. Never credentials.
    std::string servidor;
    std::uint64_t enCola = 0;                      // weighings waiting for a broker
    std::optional<std::uint64_t> ultimaEntregada;  // the last n a broker took
    std::uint64_t descartadas = 0;                 // dropped at the queue's bound
    std::string motivo;                            // why publishing is off or failing
};

// What the REST methods ask of the fleet publisher. The service and the
// publisher both depend on common/ only; the entry point wires one to the
// other.
class FleetLink {
  public:
    virtual ~FleetLink() = default;

    // Queues a weighing of `snapshot` durably and answers its n. Throws
    // Error("EMqtt", ...) when publishing is off or the reading is not
    // current, Error("EInOutError", ...) when it cannot be stored.
    virtual std::uint64_t RegistraPesada(const ReadingSnapshot& snapshot) = 0;

    virtual FleetState DameEstadoMqtt() const = 0;
};

}  // namespace velmora
