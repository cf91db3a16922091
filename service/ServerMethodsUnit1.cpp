#include "service/ServerMethodsUnit1.h"

#include "common/number_text.h"

namespace velmora {

namespace {

// What the client gets for a net weight that is zero or below, whatever the
// locale: the text clients have always matched on.
constexpr const char* kNoWeightText = "0.00";

long double readOrZero(const std::string& text, char separator) {
    return parseNumber(text, separator).value_or(0.0L);
}

}  // namespace

double netWeight(const ReadingSnapshot& snapshot, char separator) {
    // Subtract in extended precision and round once, so 10.3 - 0.1 is the
    // double nearest 10.2.
    const double difference =
        roundToDouble(readOrZero(snapshot.peso, separator) - readOrZero(snapshot.tara, separator));
    return difference > 0 ? difference : 0.0;
}

double TServerMethods1::DamePeso() const {
    return netWeight(reading_.snapshot(), decimalSeparator());
}

std::string TServerMethods1::DamePesoS() const {
    // One separator for reading both texts and writing the answer, even if the
    // locale changes meanwhile.
    const char separator = decimalSeparator();
    const double net = netWeight(reading_.snapshot(), separator);
    return net > 0 ? formatGeneral(net, separator) : kNoWeightText;
}

std::string TServerMethods1::DameUnidad() const {
    return reading_.snapshot().unidades;
}

ClassDescription describeTServerMethods1(const WeightReading& reading) {
    const WeightReading* source = &reading;
    ClassDescription description{"TServerMethods1", "Session", {}};
    description.methods.push_back(
        {"DamePeso", {}, ValueType::Double, [source](std::vector<Value>&) {
             return Value::number(TServerMethods1(*source).DamePeso());
         }});
    description.methods.push_back({"DamePesoS", {}, ValueType::Text, [source](std::vector<Value>&) {
                                       return Value::text(TServerMethods1(*source).DamePesoS());
                                   }});
    description.methods.push_back(
        {"DameUnidad", {}, ValueType::Text, [source](std::vector<Value>&) {
             return Value::text(TServerMethods1(*source).DameUnidad());
         }});
    // Each reads the reading's snapshot and nothing else.
    for (auto& method : description.methods) {
        method.atOnce = true;
    }
    return description;
}

}  // namespace velmora
