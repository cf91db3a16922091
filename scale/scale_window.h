#pragma once

#include <string>

#include "common/weight_reading.h"
#include "scale/scale_reading.h"
#include "scale/scale_settings.h"

namespace velmora {

// The labels a reading draws on, and the tare's.
enum class LabelId { lblDisplay, Label1, Label3, Label4, LabelTara };

// The window operations the scale link needs. The main window implements
// them with real widgets; tests use a recording fake. Texts are UTF-8.
// Everything here is called on the window thread only.
class ScaleWindow {
  public:
    virtual ~ScaleWindow() = default;

    // The scale's settings as the controls hold them now.
    virtual ScaleSettings scaleSettings() const = 0;
    // The listening port's text, for the settings summary line.
    virtual std::string listeningPort() const = 0;

    // Draws one reading, in the order ScaleReading gives, with no window
    // events handled in between.
    void showReading(const ScaleReading& shown);

    // Status bar panel 0: what keeps the link from working (a description
    // that was refused); empty once it works.
    void showLinkProblem(const std::string& text) { setPanelText(0, text); }

    // Trace list: lines are only appended.
    virtual void appendMemoLine(const std::string& line) = 0;

    // Handles the window events that are waiting, then returns.
    virtual void processPendingEvents() = 0;

    // The weight reading and tare text the window holds.
    virtual WeightReading& reading() = 0;

  protected:
    // The drawing steps of showReading.
    virtual void setCaption(LabelId label, const std::string& text) = 0;
    virtual void setColor(LabelId label, Rgb colour) = 0;
    virtual Rgb windowColor() const = 0;
    // Status bar panel by index.
    virtual void setPanelText(int panel, const std::string& text) = 0;

  private:
    void change(LabelId label, const LabelChange& what);
};

}  // namespace velmora
