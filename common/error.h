#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// The program's one error type. Every error carries the name of its kind
// ("EComPort", "ERegistryException", ...) because the operators' log and the
// error box show it next to the message.
class Error : public std::runtime_error {
  public:
    Error(std::string typeName, const std::string& message)
        : std::runtime_error(message), typeName_(std::move(typeName)) {}

    const std::string& typeName() const noexcept { return typeName_; }
    std::string message() const { return what(); }

  private:
    std::string typeName_;
};

// "Ocurrió un error: <message> (<type>)": the line every catching handler logs.
std::string errorReport(const Error& error);

}  // namespace velmora
