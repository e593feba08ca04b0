// The two format checks carried by the claims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capability.hpp"
#include "token_signer.hpp"

namespace zelo {
namespace {

TEST(IsUuid, AcceptsTheHyphenatedShapeInEitherCase) {
  for (const char* text : {"00000000-0000-0000-0000-000000000000", "6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5f",
                                 "6F1C2B9E-3D4A-4C5B-8E7F-0A1B2C3D4E5F", "6f1C2b9E-3d4A-ffff-FFFF-0a1b2c3d4e5f"}) {
    EXPECT_TRUE(is_uuid(text)) << text;
  }
}

TEST(IsUuid, RefusesOtherShapes) {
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
  EXPECT_TRUE(is_challenge("-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_0"));
}

TEST(IsChallenge, RefusesOtherLengthsAlphabetsAndNonCanonicalEndings) {
  const std::string valid = test::base64url(std::string(32, '\x5a'));
  ASSERT_EQ(valid.size(), 43u);
  for (const std::string& text : {
           std::string(), valid.substr(1), valid + "A", valid + "=", valid.substr(0, 42) + "=",
           test::base64url(std::string(31, '\x5a')), test::base64url(std::string(33, '\x5a')),
           "+" + valid.substr(1), "/" + valid.substr(1), " " + valid.substr(1),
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
