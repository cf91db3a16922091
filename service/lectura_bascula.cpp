/*
 * Turns a snapshot of the scale's reading into the JSON object clients receive, and describes the
 * two methods that hand it out. Each answer takes one snapshot and derives its fields from that,
 * so weight, status and age belong to the same reading. The waiting method is a question asked
 * repeatedly: EsperaPesoEstableDue gives nothing until the weight is stable, the deadline passes
 * or the server stops, and waitEnds supplies that deadline. The descriptions hold a pointer to the
 * reading and build a short-lived TLecturaBascula for each call.
 */
#include "service/lectura_bascula.h"

#include <algorithm>

#include "common/number_text.h"
#include "service/ServerMethodsUnit1.h"

namespace velmora {

namespace {

// A text that parseNumber rejects becomes JSON null, so a client can tell a missing weight or tare
// from a real 0.
nlohmann::json numberOrNull(const std::string& text, char separator) {
    const auto number = parseNumber(text, separator);
    if (!number) {
        return nullptr;
    }
    return roundToDouble(*number);
}

bool stableAndFresh(const ReadingSnapshot& snapshot, std::chrono::milliseconds staleAfter,
                    ReadingClock::time_point now) {
    return snapshot.estado == WeighingStatus::Stable && readingIsFresh(snapshot, staleAfter, now);
}

// An omitted argument arrives as a null slot and counts as 0: waitEnds then equals `begun`, so the
// first poll already answers.
std::int64_t timeoutOf(const std::vector<Value>& slots) {
    return slots[0].isNull() ? 0 : slots[0].asInteger();
}

}  // namespace

const char* modoText(WeighingMode mode) {
    switch (mode) {
        case WeighingMode::Gross:
            return "bruto";
        case WeighingMode::Net:
            return "neto";
        case WeighingMode::Unknown:
            break;
    }
    return "desconocido";
}

const char* enlaceText(LinkKind kind) {
    switch (kind) {
        case LinkKind::Network:
            return "red";
        case LinkKind::Capture:
            return "captura";
        case LinkKind::Simulated:
            return "simulada";
        // Serial shares the final return, so a kind added to the enum without its own case would
        // read "serie".
        case LinkKind::Serial:
            break;
    }
    return "serie";
}

const char* estadoText(WeighingStatus status) {
    switch (status) {
        case WeighingStatus::Stable:
            return "estable";
        case WeighingStatus::InMotion:
            return "en movimiento";
        case WeighingStatus::Overload:
            return "sobrecarga";
        case WeighingStatus::BelowZero:
            return "bajo cero";
        case WeighingStatus::Unknown:
            break;
    }
    return "desconocido";
}

nlohmann::json lecturaJson(const ReadingSnapshot& snapshot, std::chrono::milliseconds staleAfter,
                           ReadingClock::time_point now, char separator) {
    nlohmann::json object = nlohmann::json::object();
    object["neto"] = netWeight(snapshot, separator);
    object["bruto"] = numberOrNull(snapshot.peso, separator);
    object["tara"] = numberOrNull(snapshot.tara, separator);
    object["unidad"] = snapshot.unidades;
    object["modo"] = modoText(snapshot.modo);
    object["estado"] = estadoText(snapshot.estado);
    const auto age = readingAge(snapshot, now);
    // Both branches are built as json because the conditional needs one common type; there is no
    // age before the first frame.
    object["edadMs"] = age ? nlohmann::json(age->count()) : nlohmann::json(nullptr);
    object["cuadros"] = snapshot.frames;
    // The simulation sends for as long as it runs, as a connected scale does.
    object["enlaceAbierto"] = snapshot.linkOpen || snapshot.linkKind == LinkKind::Simulated;
    object["enlace"] = enlaceText(snapshot.linkKind);
    object["vigenciaMs"] = staleAfter.count();
    object["vigente"] = readingIsFresh(snapshot, staleAfter, now);
    return object;
}

nlohmann::json TLecturaBascula::DameLectura() const {
    return lecturaJson(reading_.snapshot(), reading_.staleAfter(), ReadingClock::now(),
                       decimalSeparator());
}

std::optional<nlohmann::json> TLecturaBascula::EsperaPesoEstableDue(std::int64_t timeoutMs,
                                                                    ReadingClock::time_point begun,
                                                                    bool final) const {
    const ReadingSnapshot snapshot = reading_.snapshot();
    const auto staleAfter = reading_.staleAfter();
    const auto now = ReadingClock::now();
    // The same snapshot and `now` feed this test and lecturaJson, so "estable" true always comes
    // with "estado" "estable" and "vigente" true.
    const bool stable = stableAndFresh(snapshot, staleAfter, now);
    // With timeoutMs 5000 and an unstable weight, a poll 1200 ms after `begun` returns nothing;
    // one at 5000 ms or later fails the `now <` test and answers with "estable" false.
    if (!stable && !final && now < waitEnds(timeoutMs, begun)) {
        return std::nullopt;
    }
    auto answer = lecturaJson(snapshot, staleAfter, now, decimalSeparator());
    answer["estable"] = stable;
    return answer;
}

ReadingClock::time_point TLecturaBascula::waitEnds(std::int64_t timeoutMs,
                                                   ReadingClock::time_point begun) {
    // Clamped before the conversion, so 45000 becomes 30000 and -5 becomes 0, and a huge count
    // cannot overflow the addition to `begun`.
    return begun +
           std::chrono::milliseconds(std::clamp<std::int64_t>(timeoutMs, 0, kLongestWait.count()));
}

ClassDescription describeTLecturaBascula(const WeightReading& reading) {
    const WeightReading* source = &reading;
    ClassDescription description{"TLecturaBascula", "Session", {}};
    description.methods.push_back(
        {"DameLectura", {}, ValueType::Json, [source](std::vector<Value>&) {
             return Value::json(TLecturaBascula(*source).DameLectura());
         }});
    description.methods.back().atOnce = true;  // the reading's snapshot only
    MethodDescription espera{"EsperaPesoEstable",
                             {{"timeoutMs", ParameterDirection::In, ValueType::Integer}},
                             ValueType::Json,
                             // Served where no one keeps the call waiting (a call handled in one
                             // go), it answers at once with the reading then.
                             [source](std::vector<Value>& slots) {
                                 // `final` as true makes EsperaPesoEstableDue return an answer in
                                 // every case, which is why the optional is dereferenced without a
                                 // check.
                                 return Value::json(*TLecturaBascula(*source).EsperaPesoEstableDue(
                                     timeoutOf(slots), ReadingClock::now(), true));
                             }};
    espera.poll = [source](std::vector<Value>& slots, ReadingClock::time_point begun, bool final) {
        // Read from the slots on every poll, so the slots must stay unchanged while the call
        // waits.
        const std::int64_t timeoutMs = timeoutOf(slots);
        auto due = TLecturaBascula(*source).EsperaPesoEstableDue(timeoutMs, begun, final);
        // The deadline is counted from the original `begun`, not from this poll, so repeated
        // changes of the reading do not extend the wait.
        return MethodPoll{due ? std::optional(Value::json(std::move(*due))) : std::nullopt,
                          TLecturaBascula::waitEnds(timeoutMs, begun)};
    };
    // RestCall lets a call wait only when both `poll` and `waitsOn` are set; without this line it
    // would use the invoker and answer at once.
    espera.waitsOn = &source->changes();
    description.methods.push_back(std::move(espera));
    return description;
}

}  // namespace velmora
