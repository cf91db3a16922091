#pragma once

#include <mutex>
#include <string>

namespace velmora {

// The three texts a connection thread may read, copied together.
struct ReadingSnapshot {
    std::string peso;      // strPeso: the weight text as displayed
    std::string unidades;  // strUnidades: the unit text
    std::string tara;      // the tare text
};

// The weight reading the main window keeps. The window thread writes it (the
// decoders, the test simulation, the tare command); connection threads read
// the weight, the unit and the tare only through snapshot(), so a weight is
// never combined with the tare of another moment.
class WeightReading {
  public:
    // Window thread only: what the last frame said beside the weight and
    // unit, stored from each reading.
    std::string strDatos;
    std::string strEstado;
    std::string strModo;
    std::string strSigno;

    // Assignments of the shared texts, each under the reading lock.
    void setPeso(std::string value);
    void setUnidades(std::string value);
    void setTara(std::string value);

    // Reads for the window thread, which is the only writer.
    std::string peso() const;
    std::string unidades() const;
    std::string tara() const;

    // Any thread: copies the three shared texts under one hold of the lock.
    ReadingSnapshot snapshot() const;

  private:
    mutable std::mutex lock_;
    std::string strPeso_;
    std::string strUnidades_;
    std::string tara_;
};

}  // namespace velmora
