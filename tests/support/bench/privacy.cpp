#include "privacy.hpp"

namespace zelo::bench {

::testing::AssertionResult reveals_no_identity(std::string_view output, const CardIdentity& identity) {
  for (const auto& value : identity.secret_values()) {
    const Bytes stored = windows_874(value);
    const std::string_view as_stored(reinterpret_cast<const char*>(stored.data()), stored.size());
    for (const auto needle : {std::string_view(value), as_stored}) {
      if (output.find(needle) != std::string_view::npos)
        // The value itself is not repeated: a failing CI log would carry it too.
        return ::testing::AssertionFailure() << "output contains an identity value of " << value.size()
                                             << " bytes, at offset " << output.find(needle);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zelo::bench
