#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/weight_reading.h"
#include "service/method_description.h"
#include "service/rest_dispatcher.h"
#include "web/page_producer.h"
#include "web/static_files.h"
#include "web/web_request_handler.h"

namespace velmora {

// What every web module instance is made from. The references must outlive
// every instance (main owns them for the whole process).
struct WebModuleSettings {
    // The installation folder: templates/, js/ and the static files' root.
    std::filesystem::path installDir;
    // The running executable; a client proxy older than it is written anew.
    std::filesystem::path executable;
    const RestDispatcher& rest;
    // The REST methods the client proxy is written for.
    const ServerMethodRegistry& methods;
    // The reading that /eventos/lectura streams, and whose frame history
    // /eventos/tramas streams; without one those paths are not served.
    WeightReading* reading = nullptr;
};

// The web module: for every request it adds the cross-origin header, decides
// whether the function-invoker page may be served (local callers only), and
// routes the request, in this order, to its actions (the start page and the
// invoker page and the frames page /tramas, made from templates), to the REST
// layer for paths that begin with /datasnap, to the reading's event stream
// (/eventos/lectura) and the frames' (/eventos/tramas), to the static files of the
// installation folder, and last to its default action, which serves the start page or redirects to
// it. Every error inside becomes the internal-error page with status 500.
class TWebModule1 : public WebModule {
  public:
    explicit TWebModule1(const WebModuleSettings& settings);
    TWebModule1(const TWebModule1&) = delete;
    TWebModule1& operator=(const TWebModule1&) = delete;

    bool dispatch(WebRequest& request, WebResponse& response) override;
    // A REST call of a method that the REST layer answers at once.
    bool answersAtOnce(const WebRequest& request) const override;

    // A REST layer's answer as the web module's.
    static void fillFromRest(RestResponse answer, WebResponse& response);

  private:
    using ActionHandler = void (TWebModule1::*)(const WebRequest&, WebResponse&, bool& handled);

    struct ActionItem {
        std::string name;
        std::string pathMask;
        bool isDefault = false;
        const PageProducer* producer = nullptr;
        ActionHandler handler = nullptr;
        bool enabled = true;
    };

    void WebModuleCreate();
    void WebModuleBeforeDispatch(const WebRequest& request, WebResponse& response);
    void WebModuleDefaultAction(const WebRequest& request, WebResponse& response, bool& handled);
    std::string ServerFunctionInvokerHTMLTag(const WebRequest& request, std::string_view tagName);
    void WebFileDispatcher1BeforeDispatch(const std::filesystem::path& fullFileName);

    bool routeRequest(WebRequest& request, WebResponse& response);
    bool runActionItems(const WebRequest& request, WebResponse& response);
    void runAction(ActionItem& action, const WebRequest& request, WebResponse& response,
                   bool& handled);
    // With reads asking a credential ("Lectura Anonima" "0"): true when the
    // request's credential is refused, its answer then made.
    bool refusedRead(const WebRequest& request, WebResponse& response) const;
    void dispatchToRest(WebRequest& request, WebResponse& response) const;
    void answerReadingEvents(const WebRequest& request, WebResponse& response) const;
    void answerFrameEvents(const WebRequest& request, WebResponse& response) const;
    std::string pageOf(const PageProducer& producer, const WebRequest& request);
    static void answerInternalError(const std::exception& error, const WebRequest& request,
                                    WebResponse& response);

    const RestDispatcher& rest_;
    const ServerMethodRegistry& methods_;
    WeightReading* const reading_;
    const std::filesystem::path executable_;

    PageProducer ServerFunctionInvoker;
    PageProducer ReverseString;
    PageProducer Tramas;
    WebFileDispatcher WebFileDispatcher1;
    std::vector<ActionItem> actions_;
    ActionItem* FServerFunctionInvokerAction = nullptr;
};

}  // namespace velmora
