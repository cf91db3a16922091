#pragma once

#include "service/method_description.h"

namespace velmora::test_support {

// The REST methods the web module tests serve and write the client proxy
// for. TTestMethods has text in and out ("Echo"), an update-prefixed method
// reached by POST ("updateCounter": Step + 1), a method whose JSON input
// needs the body ("Store": the JSON text of Data), an out parameter ("Split":
// Head is the first character, the result the rest) and a method the proxy
// leaves out ("AS_Hidden"). DSMetadata is left out of the proxy as a whole.
ServerMethodRegistry testMethodRegistry();

}  // namespace velmora::test_support
