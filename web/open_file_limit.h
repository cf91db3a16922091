#pragma once

#include <cstddef>

namespace velmora {

// Every connection costs a descriptor; a service manager's soft limit (often
// 1024) is far below what the system allows us.

// Raises the soft open-file limit to the hard one, as servers commonly do,
// and returns the limit then in force. Says so on standard error only if it
// cannot.
std::size_t raiseOpenFileLimit();
// The soft open-file limit now.
std::size_t openFileLimit();

}  // namespace velmora
