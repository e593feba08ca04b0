#include "model.hpp"

#include <sodium.h>

namespace zelo {

void wipe_memory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

// The texts wipe themselves through their allocator; the dates and the gender
// sit inline in the record and need wiping here.
ThaiIdCardData::~ThaiIdCardData() {
  wipe_memory(&date_of_birth, sizeof date_of_birth);
  wipe_memory(&issue_date, sizeof issue_date);
  wipe_memory(&expiry_date, sizeof expiry_date);
  wipe_memory(&gender, sizeof gender);
}

}  // namespace zelo
