#include "app/formato_probar.h"

#include "common/error.h"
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

void printOutcome(const FrameOutcome& outcome, std::ostream& out) {
    out << escapedFrame(outcome.frame) << "\n    ";
    if (!outcome.reading) {
        out << "sin lectura: " << outcome.reason << "\n";
        return;
    }
    const ScaleReading& reading = *outcome.reading;
    out << "peso " << reading.peso.value_or("") << ", unidad "
        << reading.unidades.value_or("(la anterior)") << ", modo "
        << modeName(reading.weighingMode.value_or(WeighingMode::Unknown)) << ", estado "
        << statusName(reading.weighingStatus.value_or(WeighingStatus::Unknown)) << "\n";
}

}  // namespace

int probarFormato(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.size() == 2) {
        // Captures come with the capture command; until then a description is
        // tried on its own samples only.
        err << "velmora-bascula-formato probar: esta versión aún no lee capturas\n";
        return 2;
    }
    if (arguments.size() != 1) {
        err << "Uso: velmora-bascula-formato probar DESCRIPCION\n";
        return 2;
    }
    std::shared_ptr<const FrameDescription> description;
    try {
        description = loadFrameDescription(arguments.front(), SampleCheck::Skip);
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
        const std::string mismatch = sampleMismatch(*description, sample);
        if (!mismatch.empty()) {
            ++failed;
            out << "    FALLA: " << mismatch << "\n";
        }
    }
    out << description->samples.size() - static_cast<std::size_t>(failed) << " de "
        << description->samples.size() << " muestras dan lo que deben\n";
    return failed == 0 ? 0 : 1;
}

}  // namespace velmora
