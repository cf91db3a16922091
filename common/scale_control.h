#pragma once

#include <string>

namespace velmora {

// Who asked for a change: the user and the client's address, for the log.
struct ChangeOrigin {
    std::string user;
    std::string address;
};

// What the REST methods may ask of the station beyond reading it: the tare
// and the scale's zero. The window thread owns both, so whoever implements
// this (the window, in app/) carries each request across to it and waits
// for the outcome; a failure leaves as Error. The service and the window
// both depend on common/ only; the entry point wires one to the other.
class ScaleControl {
  public:
    virtual ~ScaleControl() = default;

    // Makes `tare` the tare as the window's tare button does (the same
    // store, the same display), logged with `origin`. Returns the tare text
    // in effect.
    virtual std::string FijaTara(const std::string& tare, const ChangeOrigin& origin) = 0;
    // Clears the tare ("0"), the same way.
    virtual std::string QuitaTara(const ChangeOrigin& origin) = 0;
    // Sends the scale's zero command. Throws Error when the scale's format
    // has none, or the port cannot take it.
    virtual void PoneCero(const ChangeOrigin& origin) = 0;
};

}  // namespace velmora
