// Card bytes for the card tests: hex helpers, a windows-874 encoder for Thai
// sample text and the raw fields of a well-formed card.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "decoder.hpp"
#include "model.hpp"

namespace zelo::test {

// "61 0D" -> {0x61, 0x0D}; spaces are ignored.
inline SecureBytes hex(std::string_view text) {
  SecureBytes bytes;
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    ++i;
  }
  return bytes;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

// The bytes of `text` as they are, for ASCII samples and raw byte escapes.
inline SecureBytes raw(std::string_view text) { return SecureBytes(text.begin(), text.end()); }

inline SecureBytes concat(SecureBytes a, const SecureBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encodes UTF-8 made of ASCII and Thai letters (U+0E01..U+0E5B) as windows-874.
inline SecureBytes windows_874(std::string_view utf8) {
  SecureBytes bytes;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      bytes.push_back(lead);
      ++i;
      continue;
    }
    const unsigned code_point = (lead & 0x0Fu) << 12 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6 |
                                (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
    EXPECT_TRUE(code_point >= 0x0E01 && code_point <= 0x0E5B) << "sample outside the Thai block";
    bytes.push_back(static_cast<std::uint8_t>(code_point - 0x0E00 + 0xA0));
    i += 3;
  }
  return bytes;
}

// Pads with spaces to the field's length, as cards store their text fields.
inline SecureBytes padded(SecureBytes bytes, std::size_t length) {
  EXPECT_LE(bytes.size(), length);
  bytes.resize(length, 0x20);
  return bytes;
}

inline constexpr std::string_view sample_thai_name = "นาย#สมชาย##ใจดี";
inline constexpr std::string_view sample_english_name = "Mr.#Somchai##Jaidee";
inline constexpr std::string_view sample_issuer = "ที่ว่าการอำเภอเมืองเชียงใหม่";
inline constexpr std::string_view sample_address = "99/1#หมู่ที่ 5##ตำบลสุเทพ#อำเภอเมืองเชียงใหม่#จังหวัดเชียงใหม่";

// A well-formed card as its nine raw fields, each at its full read length.
inline DecodedCardFields good_card_fields() {
  return DecodedCardFields{
      .citizen_id = raw("1234567890121"),
      .thai_name = padded(windows_874(sample_thai_name), 100),
      .english_name = padded(raw(sample_english_name), 100),
      .date_of_birth = raw("25300115"),
      .gender = raw("1"),
      .issuer = padded(windows_874(sample_issuer), 100),
      .issue_date = raw("25630301"),
      .expiry_date = raw("25720114"),
      .address = padded(windows_874(sample_address), 100),
  };
}

}  // namespace zelo::test
