#pragma once

#include <cstdint>
#include <string>

#include "common/weight_reading.h"

namespace velmora {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class LabelId { lblDisplay, Label1, Label3, Label4, LabelTara };
enum class EditId { EditPort, EditPuertoBascula, Edit1 };
enum class ListId { ComboBoxBaudRate, ComboBoxStopBits, ComboBoxDataBits, ComboBoxFormato };

// The window operations the scale link needs. The main window implements
// them with real widgets; tests use a recording fake. Texts are UTF-8.
// Everything here is called on the window thread only.
class ScaleWindow {
  public:
    virtual ~ScaleWindow() = default;

    virtual void setCaption(LabelId label, const std::string& text) = 0;
    virtual std::string caption(LabelId label) const = 0;
    virtual void setColor(LabelId label, Rgb colour) = 0;
    virtual Rgb windowColor() const = 0;

    virtual std::string editText(EditId edit) const = 0;
    // -1 when no item is selected.
    virtual int selectedIndex(ListId list) const = 0;

    // Trace list: lines are only appended.
    virtual void appendMemoLine(const std::string& line) = 0;
    // Status bar panel by index (0 is never written).
    virtual void setPanelText(int panel, const std::string& text) = 0;

    // Handles the window events that are waiting, then returns.
    virtual void processPendingEvents() = 0;

    // The weight reading and tare text the window holds.
    virtual WeightReading& reading() = 0;
};

}  // namespace velmora
