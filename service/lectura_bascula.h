#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The reading with what an integrator needs to trust it: beside the weight,
// the scale's mode and status, how old the reading is, a frame counter and
// whether the serial link is open. Like TServerMethods1, every answer comes
// from one snapshot, and the REST layer makes one instance per call.
class TLecturaBascula {
  public:
    // The longest a call may wait for a stable weight.
    static constexpr std::chrono::milliseconds kLongestWait{30000};

    explicit TLecturaBascula(const WeightReading& reading) : reading_(reading) {}

    // The reading now, as described by lecturaJson.
    nlohmann::json DameLectura() const;

    // EsperaPesoEstable answers as soon as the reading is stable and
    // current, with "estable" true; otherwise after `timeoutMs` (0 to
    // kLongestWait; a negative wait counts as 0, a longer one as the
    // longest) with the reading then and "estable" false, and at once, not
    // stable, when the listener stops. Whoever serves the call holds no
    // thread meanwhile: it asks this again at every change of the reading
    // and at waitEnds(), for a call begun at `begun`. The answer once it is
    // due (the reading stable and current, the timeout passed, or `final`:
    // the server stops), nothing before.
    std::optional<nlohmann::json> EsperaPesoEstableDue(std::int64_t timeoutMs,
                                                       ReadingClock::time_point begun,
                                                       bool final) const;
    // When such a call answers at the latest.
    static ReadingClock::time_point waitEnds(std::int64_t timeoutMs,
                                             ReadingClock::time_point begun);

  private:
    const WeightReading& reading_;
};

// The reading of `snapshot` at `now` as one JSON object:
//   neto         the net weight, the number DamePeso answers
//   bruto, tara  the weight and the tare texts as numbers (null when a text is no number)
//   unidad       the unit text
//   modo         "bruto", "neto" or "desconocido"
//   estado       "estable", "en movimiento", "sobrecarga", "bajo cero" or "desconocido"
//   edadMs       milliseconds since the reading's frame arrived (null before the first)
//   cuadros      the number of readings since the program started
//   enlaceAbierto  whether the serial link is open; always true for the
//                simulated scale (TEST), which sends as long as it runs
//   enlace       where the readings come from: "serie" (the scale's serial
//                port), "red" (tcp://), "captura" (a capture played back) or
//                "simulada" (the TEST simulation)
//   vigenciaMs   the age up to which a reading counts as current
//   vigente      whether the reading is current (there is one and edadMs <= vigenciaMs)
// Texts are read with `separator` (and ".").
nlohmann::json lecturaJson(const ReadingSnapshot& snapshot, std::chrono::milliseconds staleAfter,
                           ReadingClock::time_point now, char separator);

const char* modoText(WeighingMode mode);
const char* estadoText(WeighingStatus status);
const char* enlaceText(LinkKind kind);

// The methods of TLecturaBascula as clients reach them, over `reading`, which
// must outlive the description.
ClassDescription describeTLecturaBascula(const WeightReading& reading);

}  // namespace velmora
