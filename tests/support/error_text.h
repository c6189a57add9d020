// The text a failure of the code under test carries, for tests that compare errors as the
// application sees them ("area:detail").
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vorblen::test {

// The text of the NetError `call` throws; "no error" when it returns. Anything else it throws
// goes on to the test.
std::string error_text(const std::function<void()>& call);
// The text of a caught NetError; "not a NetError" for anything else.
std::string error_text(const std::exception_ptr& error);

}  // namespace vorblen::test
