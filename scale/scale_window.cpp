/*
 * Draws a reading through the virtual drawing steps that the window implements; an empty field
 * makes no call, so that part of the window stays as it is.
 */
#include "scale/scale_window.h"

namespace velmora {

void ScaleWindow::showReading(const ScaleReading& shown) {
    for (const std::string& line : shown.traceLines) {
        appendMemoLine(line);
    }
    if (shown.framePanel) {
        setPanelText(1, *shown.framePanel);
    }
    if (shown.bytesPanel) {
        setPanelText(2, *shown.bytesPanel);
    }
    change(LabelId::Label3, shown.grossNet);
    change(LabelId::Label1, shown.status);
    if (shown.display) {
        setCaption(LabelId::lblDisplay, *shown.display);
    }
    if (shown.unitCaption) {
        setCaption(LabelId::Label4, *shown.unitCaption);
    }
}

void ScaleWindow::change(LabelId label, const LabelChange& what) {
    if (what.caption) {
        setCaption(label, *what.caption);
    }
    if (what.paint == Paint::Colour) {
        setColor(label, what.colour);
    } else if (what.paint == Paint::WindowColour) {
        // The face colour is asked for at each change, not kept. Paint::Keep reaches neither
        // branch.
        setColor(label, windowColor());
    }
}

}  // namespace velmora
