#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/weight_reading.h"

namespace velmora {

// The type of the error that refuses a weighing the journal cannot keep (a
// full disk, an unwritable folder): the REST layer answers it with 503.
inline constexpr char kWeighingRefusedType[] = "EDiarioPesadas";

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

    // Journals a weighing of `snapshot`, asked for by `cliente` (the
    // caller's address), queues it for the broker when publishing is on,
    // and answers its n once it is on disk. Throws Error("EMqtt", ...) when
    // neither the journal nor publishing is on or the reading is not
    // current, Error(kWeighingRefusedType, ...) when the journal cannot keep
    // it, Error("EInOutError", ...) when the queue cannot.
    virtual std::uint64_t RegistraPesada(const ReadingSnapshot& snapshot,
                                         const std::string& cliente) = 0;

    virtual FleetState DameEstadoMqtt() const = 0;
};

}  // namespace velmora
