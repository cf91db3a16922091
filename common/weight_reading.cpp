#include "common/weight_reading.h"

namespace velmora {

void WeightReading::setPeso(std::string value) {
    std::lock_guard guard(lock_);
    strPeso_ = std::move(value);
}

void WeightReading::setUnidades(std::string value) {
    std::lock_guard guard(lock_);
    strUnidades_ = std::move(value);
}

void WeightReading::setTara(std::string value) {
    std::lock_guard guard(lock_);
    tara_ = std::move(value);
}

std::string WeightReading::peso() const {
    std::lock_guard guard(lock_);
    return strPeso_;
}

std::string WeightReading::unidades() const {
    std::lock_guard guard(lock_);
    return strUnidades_;
}

std::string WeightReading::tara() const {
    std::lock_guard guard(lock_);
    return tara_;
}

ReadingSnapshot WeightReading::snapshot() const {
    std::lock_guard guard(lock_);
    return {strPeso_, strUnidades_, tara_};
}

}  // namespace velmora
