/*
 * Tries a frame description without a scale. The description, and the capture if one is named, are
 * loaded first; then each sample is decoded, printed and compared with what it should give, and
 * last the capture's frames are cut and printed. Only a failing sample or a file that cannot be
 * loaded makes the status 1, while wrong arguments give 2.
 */
#include "app/formato_probar.h"

#include <optional>

#include "common/error.h"
#include "scale/capture_file.h"
#include "scale/described_decoder.h"
#include "scale/frame_description.h"

namespace velmora {
namespace {

const char* modeName(WeighingMode mode) {
    switch (mode) {
        case WeighingMode::Gross:
            return "bruto";
        case WeighingMode::Net:
            return "neto";
        case WeighingMode::Unknown:
            break;
    }
    // Reached for Unknown and also for a value outside the enumerators, so there is a text to
    // print in every case.
    return "desconocido";
}

const char* statusName(WeighingStatus status) {
    switch (status) {
        case WeighingStatus::Stable:
            return "estable";
        case WeighingStatus::InMotion:
            return "movimiento";
        case WeighingStatus::Overload:
            return "sobrecarga";
        case WeighingStatus::BelowZero:
            return "bajoCero";
        case WeighingStatus::Unknown:
            break;
    }
    return "desconocido";
}

// Prints the frame in escaped form, so that control bytes stay visible, and below it either the
// reading or the reason there is none.
void printOutcome(const FrameOutcome& outcome, std::ostream& out) {
    out << escapedFrame(outcome.frame) << "\n    ";
    if (!outcome.reading) {
        out << "sin lectura: " << outcome.reason << "\n";
        return;
    }
    const ScaleReading& reading = *outcome.reading;
    // Each field of a reading is optional. A missing unit is shown as "(la anterior)", the
    // previous one, because the frame itself did not name any; a missing mode or status is printed
    // as "desconocido".
    out << "peso " << reading.peso.value_or("") << ", unidad "
        << reading.unidades.value_or("(la anterior)") << ", modo "
        << modeName(reading.weighingMode.value_or(WeighingMode::Unknown)) << ", estado "
        << statusName(reading.weighingStatus.value_or(WeighingStatus::Unknown)) << "\n";
}

}  // namespace

namespace {

// Cuts a capture's chunks by the description's framing and prints every
// frame. Frames without a reading are what a capture is read to find, so
// they do not fail the run; only the samples do.
void printCaptureFrames(const FrameDescription& description, const Capture& capture,
                        std::ostream& out) {
    std::vector<std::string> chunks;
    chunks.reserve(capture.chunks.size());
    for (const CapturedChunk& chunk : capture.chunks) {
        chunks.push_back(chunk.bytes);
    }
    // All chunks go in together and in order, because a chunk is whatever arrived at one time and
    // need not match a frame. The number of frames can therefore differ from the number of chunks
    // printed next.
    const std::vector<FrameOutcome> outcomes = decodeChunks(description, chunks);
    out << "Captura: " << capture.chunks.size() << " trozos de " << escapedBytes(capture.origin)
        << "\n";
    std::size_t withReading = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        out << "trama " << i + 1 << ": ";
        printOutcome(outcomes[i], out);
        withReading += outcomes[i].gaveReading() ? 1 : 0;
    }
    out << outcomes.size() << " tramas: " << withReading << " con lectura, "
        << outcomes.size() - withReading << " sin lectura\n";
}

}  // namespace

int probarFormato(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty() || arguments.size() > 2) {
        err << "Uso: velmora-bascula-formato probar DESCRIPCION [CAPTURA]\n";
        return 2;
    }
    std::shared_ptr<const FrameDescription> description;
    std::optional<Capture> capture;
    try {
        // The check of the samples is left out of the loading because the loop below does it,
        // showing every sample with its result rather than stopping at the first that fails.
        description = loadFrameDescription(arguments.front(), SampleCheck::Skip);
        // Read before anything is printed, so a capture that cannot be read ends the run with just
        // the error message.
        if (arguments.size() == 2) {
            capture = readCaptureFile(arguments[1]);
        }
    } catch (const Error& error) {
        err << error.message() << "\n";
        return 1;
    }
    out << "Formato: " << description->name << "\n";
    int failed = 0;
    for (std::size_t i = 0; i < description->samples.size(); ++i) {
        const DescriptionSample& sample = description->samples[i];
        out << "muestra " << i + 1 << ": ";
        printOutcome(decodeDescribedFrame(*description, sample.frame), out);
        // An empty text means that the sample gave what it should; otherwise the text says what
        // differed.
        const std::string mismatch = sampleMismatch(*description, sample);
        if (!mismatch.empty()) {
            ++failed;
            out << "    FALLA: " << mismatch << "\n";
        }
    }
    // Each sample adds at most one to the failures, so the unsigned subtraction cannot wrap: 5
    // samples with 2 failures print "3 de 5". A description without samples prints "0 de 0" and
    // counts as passed.
    out << description->samples.size() - static_cast<std::size_t>(failed) << " de "
        << description->samples.size() << " muestras dan lo que deben\n";
    // The capture is printed even when samples failed, since its frames may help to find out why.
    if (capture) {
        printCaptureFrames(*description, *capture, out);
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace velmora
