#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_date.h"
#include "web/web_request.h"

namespace velmora {

// One row of the extension table: extensions separated by ";" (blanks
// ignored) and the MIME type they are served with.
struct WebFileExtension {
    std::string extensions;
    std::string mimeType;
};

// One row of the directory table.
struct WebDirectory {
    enum class Action { Include, Exclude } action;
    std::string mask;
};

// Serves the files below a root folder for GET and HEAD. A request path is
// decoded once, by the listener, and never again: "%252e" reaches the file
// system as the three characters "%2e". The path is resolved as a whole
// before anything is opened: "." and ".." segments and repeated separators
// are folded, a path that would climb above the root, or that holds a
// control character, is answered 404, and a path that symbolic links would
// lead out of the root is answered 404 too.
class WebFileDispatcher {
  public:
    // Called with the full name of a file about to be served, before it is
    // looked at; may create or replace the file.
    using BeforeDispatch = std::function<void(const std::filesystem::path& fullFileName)>;

    WebFileDispatcher(std::filesystem::path rootFolder,
                      const std::vector<WebFileExtension>& extensions,
                      std::vector<WebDirectory> directories);

    // True when the request was answered (the file, 304 or 404); false when
    // it is not for this dispatcher: another method, an unknown extension or
    // a directory the table does not allow.
    bool dispatch(const WebRequest& request, WebResponse& response,
                  const BeforeDispatch& beforeDispatch) const;

    const std::filesystem::path& rootFolder() const { return root_; }

  private:
    bool isAllowedDirectory(std::string_view directoryPart) const;
    void serveFile(const std::filesystem::path& file, const std::string& mimeType,
                   const WebRequest& request, WebResponse& response) const;

    std::filesystem::path root_;
    std::map<std::string, std::string> mimeTypes_;  // ".css" -> "text/css"
    std::vector<WebDirectory> directories_;         // masks trimmed, with a leading "\"
};

}  // namespace velmora
