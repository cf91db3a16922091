#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "service/method_description.h"

namespace velmora {

// The JavaScript client proxy of the REST methods, "serverfunctions.js".
// For every class except "DSMetadata" it defines a constructor function named
// after the class that takes the connection information and makes a
// ServerFunctionExecutor for the class; one member per method (methods named
// "AS_*" left out) that calls the method with the verb and URL the REST layer
// expects and returns a promise of its results; a "<method>_URL" companion
// for each method whose inputs can all travel in the URL; and at the end the
// table JSProxyClassList of every class's method names. The text starts with
// a UTF-8 byte-order mark, so that it is served with its charset.
std::string javaScriptRestProxy(const ServerMethodRegistry& methods);

// Writes the proxy into `file`, replacing it atomically: it is written under
// a temporary name in the same folder and renamed into place, so a client
// never reads a half-written proxy, however many requests regenerate it at
// once. Throws Error("EFCreateError", "Cannot create file \"<file>\".
// <system reason>") when it cannot be written.
void writeJavaScriptRestProxy(const ServerMethodRegistry& methods,
                              const std::filesystem::path& file);

// Whether the file name, without its folder, is "serverfunctions.js" in any
// letter case.
bool isProxyFileName(const std::filesystem::path& file);

// The proxy is due when the file is missing, or when both times can be read
// and the file is older than the executable.
bool proxyIsDue(const std::filesystem::path& file, const std::filesystem::path& executable);

}  // namespace velmora
