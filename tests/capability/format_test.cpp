// Strict base64url decoding and the two format checks carried by the claims.
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capability.hpp"
#include "token_signer.hpp"

namespace zelo {
namespace {

// Tests the base64url decoder against known texts, against libsodium on random input and byte by
// byte over the alphabet, then the UUID and challenge checks. ours() and libsodium() wrap the two
// decoders in the same shape: text and buffer capacity in, decoded bytes or nullopt out, so their
// results compare directly. A buffer that is too small counts as a refusal in both. The challenge
// tests build their input by encoding known bytes and then damaging the text.
std::optional<std::string> ours(std::string_view text, std::size_t capacity) {
  std::string out(capacity, '\0');
  const auto size = decode_base64url(text, std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
  if (!size) return std::nullopt;
  return out.substr(0, *size);
}

std::optional<std::string> libsodium(std::string_view text, std::size_t capacity) {
  std::string out(capacity, '\0');
  std::size_t size = 0;
  // The first nullptr means no characters are skipped, so white space is refused. The last
  // argument before the variant is null too, which makes libsodium fail if it stops before the end
  // of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  return out.substr(0, size);
}

TEST(Base64url, DecodesKnownTextsStrictly) {
  // Unused bits must be zero: in "Zh" the h is 33, or 100001, and its low four bits do not fit
  // into the single byte. "-_8" is 62, 63, 60, which gives FB FF with two zero bits left.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"-_8", "\xfb\xff"},
      {"Z", std::nullopt},      // 1 mod 4
      {"Zm9vY", std::nullopt},  // 1 mod 4
      {"Zh", std::nullopt},     // unused bits set
      {"Zm9", std::nullopt},    // unused bits set
      {"Zg==", std::nullopt},   // padding
      {"Zg=", std::nullopt},
      {"+/8", std::nullopt},    // standard alphabet
      {"Zm 9v", std::nullopt},  // white space
      {std::string("Zm\0v", 4), std::nullopt},
      {"Zm9v\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ours(text, 64), expected) << text;
  }
  // Six characters hold 36 bits, or four whole bytes, so a capacity of 3 fails and 4 just fits.
  EXPECT_EQ(ours("Zm9vYg", 3), std::nullopt) << "does not fit";
  EXPECT_EQ(ours("Zm9vYg", 4), "foob");
}

// The decoder must agree with libsodium's strict URL-safe, unpadded decoder
// on every ASCII input: texts over the alphabet plus a few foreign bytes, of
// every length around the group boundaries, into roomy and tight buffers.
TEST(Base64url, AgreesWithLibsodiumOnAscii) {
  // sodium_init returns 1 when the library was already initialized, so only negative values are
  // failures.
  ASSERT_GE(sodium_init(), 0);
  const std::string characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The explicit length keeps the NUL and the byte after it, which a plain C string would cut off.
  const std::string foreign("=+/. \n\0\x7f", 8);
  // The fixed seed makes every run try the same texts, so a failure can be repeated.
  std::mt19937 random(20260101);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = random() % 48;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += characters[random() % characters.size()];
    // About one nonempty text in eight gets a foreign byte; the others mostly test unused bits,
    // lengths and capacity.
    if (length > 0 && random() % 8 == 0) text[random() % length] = foreign[random() % foreign.size()];
    // A roomy buffer, the exact size and one byte less: length 6 gives 64, 4 and 3. Up to length 4
    // nothing is subtracted, which also keeps length 0 from wrapping around.
    for (const std::size_t capacity : {std::size_t{64}, length * 3 / 4, length * 3 / 4 - (length > 4 ? 1 : 0)}) {
      ASSERT_EQ(ours(text, capacity), libsodium(text, capacity)) << text << " into " << capacity;
    }
  }
}

// Where libsodium is lax: its 1.0.18 decoder reads every byte from 0x80 up
// as "_". Only the 64 characters of the alphabet may decode.
TEST(Base64url, RefusesEveryByteOutsideTheAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int byte = 0; byte < 256; ++byte) {
    // Four characters fill a whole group of three bytes, so there are no unused bits and the byte
    // under test alone decides the result.
    const std::string text = std::string("AA") + static_cast<char>(byte) + "A";
    const bool in_alphabet = alphabet.find(static_cast<char>(byte)) != std::string::npos;
    EXPECT_EQ(ours(text, 3).has_value(), in_alphabet) << "byte " << byte;
  }
}

TEST(IsUuid, AcceptsTheHyphenatedShapeInEitherCase) {
  // Only the shape counts: the all-zero value and one with ffff groups pass, so version and
  // variant digits are not checked.
  for (const char* text : {"00000000-0000-0000-0000-000000000000", "6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5f",
                           "6F1C2B9E-3D4A-4C5B-8E7F-0A1B2C3D4E5F", "6f1C2b9E-3d4A-ffff-FFFF-0a1b2c3d4e5f"}) {
    EXPECT_TRUE(is_uuid(text)) << text;
  }
}

TEST(IsUuid, RefusesOtherShapes) {
  // One entry moves a hyphen by one place and keeps the length at 36, so counting characters is
  // not enough.
  for (const char* text : {"", "6f1c2b9e3d4a4c5b8e7f0a1b2c3d4e5f", "{6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5f}",
                           "6f1c2b9-e3d4a-4c5b-8e7f-0a1b2c3d4e5f", "6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5",
                           "6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5f0", "6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5g",
                           "6f1c2b9e_3d4a_4c5b_8e7f_0a1b2c3d4e5f", "6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e-f"}) {
    EXPECT_FALSE(is_uuid(text)) << text;
  }
}

TEST(IsChallenge, AcceptsExactly32BytesOfStrictBase64url) {
  for (const std::string& bytes : {std::string(32, '\0'), std::string(32, '\xff'), std::string(32, '\x5a')}) {
    EXPECT_TRUE(is_challenge(test::base64url(bytes))) << test::base64url(bytes);
  }
  // Uses both URL-safe characters; the final 0 has value 52, or 110100, so its two unused bits are
  // zero.
  EXPECT_TRUE(is_challenge("-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_0"));
}

TEST(IsChallenge, RefusesOtherLengthsAlphabetsAndNonCanonicalEndings) {
  const std::string valid = test::base64url(std::string(32, '\x5a'));
  // 32 bytes are 256 bits, and 43 characters carry 258, which leaves two unused bits in the last
  // one. The cases below cut and replace at position 42 on that basis.
  ASSERT_EQ(valid.size(), 43u);
  // The 31- and 33-byte values are well-formed base64url of 42 and 44 characters, so only their
  // length is wrong. The last entry keeps 43 characters but hides a NUL at index 20, which must
  // not end the text early.
  for (const std::string& text : {
           std::string(),
           valid.substr(1),
           valid + "A",
           valid + "=",
           valid.substr(0, 42) + "=",
           test::base64url(std::string(31, '\x5a')),
           test::base64url(std::string(33, '\x5a')),
           "+" + valid.substr(1),
           "/" + valid.substr(1),
           " " + valid.substr(1),
           valid.substr(0, 42) + "1",  // 53: low bits 01
           valid.substr(0, 42) + "B",  // 1: low bits 01
           valid.substr(0, 42) + "_",  // 63: low bits 11
           std::string(43, 'A').replace(20, 1, 1, '\0'),
       }) {
    EXPECT_FALSE(is_challenge(text)) << text;
  }
}

}  // namespace
}  // namespace zelo
