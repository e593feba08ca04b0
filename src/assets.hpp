// Files built into the executable at build time.
#pragma once
#include <string_view>

namespace zelo::assets {
std::string_view setup_document();
}
