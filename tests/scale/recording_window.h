#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "scale/scale_window.h"

namespace velmora::test_support {

// A ScaleWindow that records what the scale link does to the window: the
// current captions, colours and panels, and every memo line and panel text
// in order. The scale settings and the listening port are set by the test.
class RecordingWindow : public ScaleWindow {
  public:
    ScaleSettings scaleSettings() const override { return settings; }
    std::string listeningPort() const override { return port; }

    void setCaption(LabelId label, const std::string& text) override {
        if (failOnCaption && failOnCaption->first == label) {
            const Error failure = failOnCaption->second;
            failOnCaption.reset();
            throw failure;
        }
        captions[label] = text;
    }
    std::string caption(LabelId label) const {
        const auto found = captions.find(label);
        return found == captions.end() ? std::string() : found->second;
    }
    void setColor(LabelId label, Rgb colour) override { colours[label] = colour; }
    Rgb windowColor() const override { return faceColour; }

    void appendMemoLine(const std::string& line) override { memo.push_back(line); }
    void setPanelText(int panel, const std::string& text) override {
        panels[panel] = text;
        panelHistory.emplace_back(panel, text);
    }

    void processPendingEvents() override {
        ++pendingEventRuns;
        if (onProcessPendingEvents) {
            onProcessPendingEvents();
        }
    }

    WeightReading& reading() override { return reading_; }

    std::optional<Rgb> colour(LabelId label) const {
        const auto found = colours.find(label);
        return found == colours.end() ? std::nullopt : std::optional<Rgb>(found->second);
    }
    std::vector<std::string> panelOneHistory() const {
        std::vector<std::string> texts;
        for (const auto& [panel, text] : panelHistory) {
            if (panel == 1) {
                texts.push_back(text);
            }
        }
        return texts;
    }

    // As a window with nothing entered and nothing selected.
    ScaleSettings settings{"", -1, -1, -1, -1, "", ""};
    std::string port;
    std::map<LabelId, std::string> captions;
    std::map<LabelId, Rgb> colours;
    Rgb faceColour{240, 240, 240};
    std::map<int, std::string> panels;
    std::vector<std::string> memo;
    std::vector<std::pair<int, std::string>> panelHistory;
    int pendingEventRuns = 0;
    std::function<void()> onProcessPendingEvents;
    // The next caption set on this label throws this error instead.
    std::optional<std::pair<LabelId, Error>> failOnCaption;

  private:
    WeightReading reading_;
};

}  // namespace velmora::test_support
