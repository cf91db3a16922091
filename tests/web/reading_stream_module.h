#pragma once

#include "common/weight_reading.h"
#include "web/reading_events.h"
#include "web/web_request_handler.h"

namespace velmora::test_support {

// A web module that answers every request with the reading's event stream,
// for listeners that serve nothing else.
class ReadingStreamModule : public WebModule {
  public:
    explicit ReadingStreamModule(WeightReading& reading) : reading_(reading) {}
    bool dispatch(WebRequest&, WebResponse& response) override {
        response.contentType = "text/event-stream";
        response.stream = ReadingEventStream::open(reading_);
        return true;
    }

  private:
    WeightReading& reading_;
};

}  // namespace velmora::test_support
