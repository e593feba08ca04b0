/*
 * Checks how card data is held in memory: that wiping clears exactly the bytes asked for, that a
 * destroyed record leaves no inline values behind, and that CardText edits like an ordinary
 * string.
 */
#include "model.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

namespace zelo {
namespace {

using namespace std::chrono_literals;

TEST(WipeMemory, ZeroesTheRange) {
  unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Bytes 2 to 5 are cleared; 1, 2 and 7, 8 at the ends must survive, which catches a range that
  // is off by one.
  wipe_memory(buffer + 2, 4);
  EXPECT_EQ(std::memcmp(buffer, "\x01\x02\0\0\0\0\x07\x08", 8), 0);
  wipe_memory(nullptr, 0);
}

// The dates and the gender live inline in the record, outside any wiping
// allocator; dropping the record must leave zeroes where they were.
TEST(ThaiIdCardData, DestructorWipesInlineValues) {
  // The record is built inside a local array, so its bytes can still be inspected once its
  // destructor has run.
  alignas(ThaiIdCardData) unsigned char storage[sizeof(ThaiIdCardData)];
  auto* card = new (storage) ThaiIdCardData;
  card->date_of_birth = 1987y / 1 / 15;
  card->issue_date = 2020y / 3 / 1;
  card->expiry_date = 2029y / 1 / 14;
  card->gender = CardGender::Code2;
  const auto* begin = storage;
  // Captures a pointer because capturing the array by value would copy it and skew the offsets.
  auto offset = [begin](const void* member) { return static_cast<const unsigned char*>(member) - begin; };
  struct Span {
    std::ptrdiff_t offset;
    std::size_t size;
  };
  const Span inline_values[] = {{offset(&card->date_of_birth), sizeof card->date_of_birth},
                                {offset(&card->issue_date), sizeof card->issue_date},
                                {offset(&card->expiry_date), sizeof card->expiry_date},
                                {offset(&card->gender), sizeof card->gender}};
  // Offsets and sizes are taken before this call, since the members must not be used afterwards.
  card->~ThaiIdCardData();
  for (const Span& value : inline_values)
    EXPECT_TRUE(std::all_of(storage + value.offset, storage + value.offset + value.size,
                            [](unsigned char b) { return b == 0; }))
        << "at offset " << value.offset;
}

TEST(CardText, HoldsTextWithoutSmallBufferStorage) {
  CardText text{"ab"};
  text.reserve(5);
  text.push_back('c');
  text.append("de");
  EXPECT_EQ(text, "abcde");
  EXPECT_EQ(text.size(), 5u);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(CardText{}.empty());
}

}  // namespace
}  // namespace zelo
