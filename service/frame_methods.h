#pragma once

#include <nlohmann/json.hpp>

#include "common/format_trial.h"
#include "common/frame_history.h"
#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The frames' method of TLecturaBascula:
//   DameTramas  what the scale sent lately, as tramasJson describes it
void addFrameMethods(ClassDescription& lecturaBascula, const WeightReading& reading);

// TFormatos: a description tried, never stored nor applied.
//   ProbarFormato (POST; the body is the description, at most
//   kMaxTrialBodyBytes)  runs it on its own samples and on the last frames
//   the scale sent, cut by its framing; answers as probarFormatoJson does.
// A class of its own, so that who may call it can be settled for the class.
inline constexpr std::size_t kMaxTrialBodyBytes = 64 * 1024;
ClassDescription describeTFormatos(const WeightReading& reading, FormatTrier trier);

// One frame: {"numero", "hora", "texto", "hex"} and either
// "lectura": {"peso", "unidad", "modo", "estado"} or "motivo".
//   hora   the time it was cut, UTC, ISO 8601 with milliseconds
//   texto  its bytes with control bytes written as <CR>, <STX>, <xHH>
//   hex    its bytes as hexadecimal pairs
//   unidad null when the frame named none
nlohmann::json tramaJson(const FrameHistory::Frame& frame);
// One raw chunk: {"numero", "hora", "texto", "hex"}.
nlohmann::json trozoJson(const FrameHistory::Chunk& chunk);
// {"tramas": [frames, oldest first], "trozos": [chunks, oldest first]}.
nlohmann::json tramasJson(const FrameHistory::Snapshot& snapshot);

// A trial: {"valida": true, "nombre", "muestras": [...], "tramas": [...]},
// each frame {"texto", "hex"} with "lectura" or "motivo" as in tramaJson, a
// sample also with "falla" (null when it gives what it must); or
// {"valida": false, "motivo": the reader's message} for a description that
// cannot be used.
nlohmann::json probarFormatoJson(const FormatTrier& trier, std::string_view description,
                                 const FrameHistory& history);

}  // namespace velmora
