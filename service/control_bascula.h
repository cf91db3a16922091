#pragma once

#include "common/scale_control.h"
#include "service/method_description.h"

namespace velmora {

// The methods of TLecturaBascula that change the station, over the window's
// ScaleControl (none in a program without a window: they then refuse):
//   FijaTara(valor)  makes valor the tare and answers the tare in effect
//   QuitaTara        clears the tare and answers the tare in effect
//   PoneCero         sends the scale's zero command; true once sent
// Each needs the operador role, and says who asked through currentCaller().
void addScaleControlMethods(ClassDescription& lecturaBascula, ScaleControl* control);

// True for a tare the window can show and the weight service can subtract:
// an optional "-", digits, and at most one "." or "," followed by digits.
bool isTareText(std::string_view text);

}  // namespace velmora
