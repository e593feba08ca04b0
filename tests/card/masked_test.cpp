/*
 * Checks that a scan summary tells facts about a card, such as whether a name is present, and pins
 * the exact text and JSON of the summary and the reader records. read_card makes a card record
 * from fixture fields with the two names replaced, MaskedScanSummary::from_card reduces it to
 * flags, and render and to_json give the two forms. Most checks compare whole strings, so wording,
 * line order and key order are part of the contract.
 */
#include "masked.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "decoder.hpp"
#include "reader.hpp"

namespace zelo {
namespace {

// Names are given as title, first, middle and last name with # between them; two # in a row leave
// the middle name empty.
ThaiIdCardData read_card(std::string reader, std::string_view thai_name, std::string_view english_name) {
  DecodedCardFields fields = test::good_card_fields();
  // Both names are padded to 100, the length the protocol tests expect of a name field.
  fields.thai_name = test::padded(test::windows_874(thai_name), 100);
  fields.english_name = test::padded(test::raw(english_name), 100);
  auto card = build_canonical_card(std::move(reader), std::move(fields));
  if (!card) {
    // ASSERT_ macros need a void function, so a rejected card is recorded as a failure and an
    // empty record goes back; the calling test runs on.
    ADD_FAILURE() << card.error().display();
    return ThaiIdCardData{};
  }
  return std::move(*card);
}

TEST(MaskedScanSummary, RendersThirteenLinesWithoutMiddleNames) {
  const auto summary = MaskedScanSummary::from_card(read_card("Reader A", "นาย#สมชาย##ใจดี", "Mr.#Somchai##Jaidee"));
  EXPECT_EQ(summary.render(),
            "scan: ok\n"
            "schema_version: 1\n"
            "reader: Reader A\n"
            "citizen_id_checksum: valid\n"
            "thai_name: present\n"
            "english_name: present\n"
            "thai_middle_name: absent\n"
            "english_middle_name: absent\n"
            "address: present\n"
            "issuer: present\n"
            "dates: valid\n"
            "photo_read: false\n"
            "card_write: false");
  // The JSON has ten keys; the scan, photo_read and card_write lines exist only in the text.
  EXPECT_EQ(boost::json::serialize(to_json(summary)),
            R"({"schema_version":1,"reader_name":"Reader A","citizen_id_checksum_valid":true,)"
            R"("thai_name_present":true,"english_name_present":true,"thai_middle_name_present":false,)"
            R"("english_middle_name_present":false,"address_present":true,"issuer_present":true,"dates_valid":true})");
}

TEST(MaskedScanSummary, ReportsEachMiddleNameOnItsOwn) {
  const auto thai_only = MaskedScanSummary::from_card(read_card("r", "นาย#สมชาย#ดี#ใจดี", "Mr.#Somchai##Jaidee"));
  EXPECT_TRUE(thai_only.thai_middle_name_present);
  EXPECT_FALSE(thai_only.english_middle_name_present);

  // The English middle name is a single space here and still counts as present; only the Thai one
  // is empty.
  const auto english_only = MaskedScanSummary::from_card(read_card("r", "นาย#สมชาย##ใจดี", "Mr.#Somchai# #Jaidee"));
  EXPECT_FALSE(english_only.thai_middle_name_present);
  EXPECT_TRUE(english_only.english_middle_name_present);
  const std::string text = english_only.render();
  // The newlines at both ends make the two entries match as whole, adjacent lines.
  EXPECT_NE(text.find("\nthai_middle_name: absent\nenglish_middle_name: present\n"), std::string::npos) << text;
  const auto json = boost::json::serialize(to_json(english_only));
  EXPECT_NE(json.find(R"("thai_middle_name_present":false,"english_middle_name_present":true)"), std::string::npos)
      << json;
}

// Nothing read from the card beyond the facts may reach either form.
TEST(MaskedScanSummary, DisclosesNoCardValue) {
  const auto summary = MaskedScanSummary::from_card(read_card("Reader A", "นาย#สมชาย#ดี#ใจดี", "Mr.#Somchai#K#Jaidee"));
  // Joining both forms lets one search per value cover the text and the JSON.
  const std::string forms = summary.render() + boost::json::serialize(to_json(summary));
  for (std::string_view secret : {"1234567890121", "Somchai", "Jaidee", "สมชาย", "2530", "เชียงใหม่"})
    EXPECT_EQ(forms.find(secret), std::string::npos) << secret;
}

TEST(MaskedScanSummary, RendersFlagsThatAreFalse) {
  MaskedScanSummary summary;
  summary.reader_name = "Reader \"B\"";
  // 300 does not fit in eight bits; cut to a byte it would show as 44.
  summary.schema_version = 300;
  EXPECT_EQ(summary.render(),
            "scan: ok\nschema_version: 300\nreader: Reader \"B\"\ncitizen_id_checksum: absent\nthai_name: absent\n"
            "english_name: absent\nthai_middle_name: absent\nenglish_middle_name: absent\naddress: absent\n"
            "issuer: absent\ndates: absent\nphoto_read: false\ncard_write: false");
  // Quotes in a reader name stay as they are in the text but must be escaped in the JSON.
  EXPECT_EQ(boost::json::serialize(to_json(summary)),
            R"({"schema_version":300,"reader_name":"Reader \"B\"","citizen_id_checksum_valid":false,)"
            R"("thai_name_present":false,"english_name_present":false,"thai_middle_name_present":false,)"
            R"("english_middle_name_present":false,"address_present":false,"issuer_present":false,"dates_valid":false})");
}

TEST(ReaderJson, UsesPublishedKeysInOrder) {
  EXPECT_EQ(to_string(CardPresence::Present), "present");
  EXPECT_EQ(to_string(CardPresence::Absent), "absent");
  EXPECT_EQ(boost::json::serialize(to_json(ReaderObservation{"Front Desk Reader", CardPresence::Absent})),
            R"({"name":"Front Desk Reader","card_presence":"absent"})");
  EXPECT_EQ(boost::json::serialize(to_json(ReaderObservation{"Reader A", CardPresence::Present})),
            R"({"name":"Reader A","card_presence":"present"})");
  // Only the name is supplied; the three flags in the expected JSON come from the type or to_json.
  EXPECT_EQ(boost::json::serialize(to_json(ReaderCompatibility{"Reader A"})),
            R"({"reader_name":"Reader A","thai_id_application_verified":true,"identity_fields_read":false,)"
            R"("card_write":false})");
}

}  // namespace
}  // namespace zelo
