#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "service/method_description.h"

namespace velmora {

// The administration and metadata classes that every REST method server
// offers beside its own: DSAdmin and DSMetadata. They describe the server's
// classes and methods from the same descriptions the REST layer calls, so
// what they say is what a client can call.

// What the built-in classes read: the signatures of every registered class,
// which the registry keeps up to date (ServerMethodRegistry::signatures()).
using ServerCatalog = std::vector<ClassDescription>;

ClassDescription describeDSAdmin(std::shared_ptr<const ServerCatalog> catalog);
ClassDescription describeDSMetadata(std::shared_ptr<const ServerCatalog> catalog);

// The platform the server was built for, e.g. "linux64".
std::string_view platformName();

// Whether `text` matches `pattern`, where "*" stands for any run of
// characters and "?" for one, letter case ignored. An empty pattern matches
// everything.
bool matchesPattern(std::string_view pattern, std::string_view text);

}  // namespace velmora
