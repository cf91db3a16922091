/*
 * Turns the scale's frame history into JSON and tries frame descriptions on it. DameTramas answers
 * from one snapshot, so its frames and chunks belong to the same moment. ProbarFormato passes the
 * body's text and the raw chunks to the trier, and turns the outcome into an answer either way.
 * The lambdas keep a pointer to the reading's history, so the WeightReading must outlive both
 * descriptions.
 */
#include "service/frame_methods.h"

#include <ctime>

#include "common/error.h"
#include "service/lectura_bascula.h"

namespace velmora {
namespace {

// Splits the time into whole seconds and the milliseconds left over: 1,500 ms after the epoch
// gives 1 and 500, written "1970-01-01T00:00:01.500Z". This relies on Clock counting from 1970, as
// gmtime_r does.
std::string isoTime(FrameHistory::Clock::time_point at) {
    const auto sinceEpoch = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm parts{};
    // Fills a local tm, where gmtime would hand out storage shared between threads.
    gmtime_r(&whole, &parts);
    char text[64];
    // tm counts years from 1900 and months from 0, hence the additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));
    return text;
}

nlohmann::json bytesJson(const std::string& bytes) {
    return {{"texto", escapedFrame(bytes)}, {"hex", hexBytes(bytes)}};
}

// Adds either "lectura" or "motivo", never both, so a client can tell a frame that was read from
// one that was not by the key present.
void addResult(nlohmann::json& object, const std::optional<FrameHistory::FrameReading>& reading,
               const std::string& reason) {
    if (!reading) {
        object["motivo"] = reason;
        return;
    }
    object["lectura"] = {
        {"peso", reading->peso},
        {"unidad", reading->unidad ? nlohmann::json(*reading->unidad) : nlohmann::json()},
        {"modo", modoText(reading->modo)},
        {"estado", estadoText(reading->estado)}};
}

nlohmann::json trialFrameJson(const TrialFrame& frame) {
    nlohmann::json object = bytesJson(frame.bytes);
    addResult(object, frame.reading, frame.reason);
    return object;
}

std::vector<std::string> chunksOf(const FrameHistory& history) {
    std::vector<std::string> chunks;
    // The snapshot is this call's own copy, so its bytes can be moved out without touching the
    // history; the loop keeps it alive until it ends.
    for (FrameHistory::Chunk& chunk : history.snapshot().chunks) {
        chunks.push_back(std::move(chunk.bytes));
    }
    return chunks;
}

}  // namespace

nlohmann::json tramaJson(const FrameHistory::Frame& frame) {
    nlohmann::json object = bytesJson(frame.bytes);
    object["numero"] = frame.number;
    object["hora"] = isoTime(frame.at);
    addResult(object, frame.reading, frame.reason);
    return object;
}

nlohmann::json trozoJson(const FrameHistory::Chunk& chunk) {
    nlohmann::json object = bytesJson(chunk.bytes);
    object["numero"] = chunk.number;
    object["hora"] = isoTime(chunk.at);
    return object;
}

nlohmann::json tramasJson(const FrameHistory::Snapshot& snapshot) {
    nlohmann::json frames = nlohmann::json::array();
    for (const FrameHistory::Frame& frame : snapshot.frames) {
        frames.push_back(tramaJson(frame));
    }
    nlohmann::json chunks = nlohmann::json::array();
    for (const FrameHistory::Chunk& chunk : snapshot.chunks) {
        chunks.push_back(trozoJson(chunk));
    }
    return {{"tramas", std::move(frames)}, {"trozos", std::move(chunks)}};
}

// Hands over the raw chunks instead of the frames already cut, since the description under trial
// brings its own framing and may cut them elsewhere.
nlohmann::json probarFormatoJson(const FormatTrier& trier, std::string_view description,
                                 const FrameHistory& history) {
    FormatTrial trial;
    try {
        trial = trier(description, chunksOf(history));
    } catch (const Error& error) {
        // An Error from the trier is an answer here, not a failed call: the client reads the
        // message in "motivo". Other exceptions pass through.
        return {{"valida", false}, {"motivo", error.message()}};
    }
    nlohmann::json samples = nlohmann::json::array();
    for (const TrialFrame& sample : trial.samples) {
        nlohmann::json object = trialFrameJson(sample);
        // An empty mismatch becomes null, so "falla" is present in every sample.
        object["falla"] =
            sample.mismatch.empty() ? nlohmann::json() : nlohmann::json(sample.mismatch);
        samples.push_back(std::move(object));
    }
    nlohmann::json frames = nlohmann::json::array();
    for (const TrialFrame& frame : trial.frames) {
        frames.push_back(trialFrameJson(frame));
    }
    return {{"valida", true},
            {"nombre", trial.name},
            {"muestras", std::move(samples)},
            {"tramas", std::move(frames)}};
}

void addFrameMethods(ClassDescription& lecturaBascula, const WeightReading& reading) {
    const FrameHistory* history = &reading.frames();
    lecturaBascula.methods.push_back(
        {"DameTramas", {}, ValueType::Json, [history](std::vector<Value>&) {
             return Value::json(tramasJson(history->snapshot()));
         }});
    lecturaBascula.methods.back().atOnce = true;  // a copy of memory under a small lock
}

ClassDescription describeTFormatos(const WeightReading& reading, FormatTrier trier) {
    const FrameHistory* history = &reading.frames();
    ClassDescription description{"TFormatos", "Session", {}};
    // Reached by POST /TFormatos/ProbarFormato: a POST calls the method's
    // "update" form, and the body is its argument.
    MethodDescription probar{"updateProbarFormato",
                             {{"descripcion", ParameterDirection::In, ValueType::Json}},
                             ValueType::Json,
                             [history, trier = std::move(trier)](std::vector<Value>& slots) {
                                 const Value& given = slots.at(0);
                                 // Checked before asJson() and outside the trier's try block, so a
                                 // missing description fails the call instead of answering
                                 // "valida": false.
                                 if (given.isNull()) {
                                     throw Error("EInvalidRequest", "Falta la descripción");
                                 }
                                 // The reader takes the text; the parsed body gives it back whole.
                                 const std::string text = given.asJson().dump();
                                 return Value::json(probarFormatoJson(trier, text, *history));
                             }};
    probar.maxBodyBytes = kMaxTrialBodyBytes;
    // Trying a description costs the station work: an operador asks for it.
    probar.access = MethodAccess::Change;
    description.methods.push_back(std::move(probar));
    return description;
}

}  // namespace velmora
