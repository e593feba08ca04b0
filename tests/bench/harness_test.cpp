// The bench itself: the virtual card answers as a Thai ID card does, through a
// real pcscd, before any test relies on it for the program.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <gtest/gtest.h>

#include "bench_test.hpp"
#include "pcscd.hpp"
#include "privacy.hpp"
#include "virtual_card.hpp"

namespace zelo::bench {
namespace {

// Checks the simulated card at two levels: CardLogic is handed command bytes directly, and
// VirtualCard is reached through pcscd. Where a card is plugged into a port, the test waits until
// pcscd reports it before going on, since connecting earlier could find an empty reader.
// Connection is the PC/SC client for the second level. It keeps the connect result in status_,
// which callers check before transmitting and which tells the destructor whether a card handle is
// still open.
class Connection {
 public:
  explicit Connection(const std::string& reader, DWORD share = SCARD_SHARE_SHARED) {
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
    // The result is stored rather than asserted, because one test expects the connect to fail with
    // a sharing violation.
    status_ = SCardConnect(context_, reader.c_str(), share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol_);
  }
  ~Connection() {
    if (status_ == SCARD_S_SUCCESS) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    SCardReleaseContext(context_);
  }
  LONG status() const { return status_; }
  Bytes transmit(const Bytes& command) {
    Bytes response(264);
    // Goes in as the buffer's capacity and comes back as the reply's length, which then trims the
    // vector.
    DWORD size = response.size();
    // The header passed to SCardTransmit has to match the protocol that SCardConnect negotiated.
    const auto* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    const LONG rc = SCardTransmit(card_, pci, command.data(), command.size(), nullptr, response.data(), &size);
    // An empty result stands for a failed transmit; a card's reply has at least its two status
    // bytes.
    if (rc != SCARD_S_SUCCESS) return {};
    response.resize(size);
    return response;
  }
  LONG disconnect(DWORD disposition) {
    const LONG rc = SCardDisconnect(card_, disposition);
    // Marks the handle as spent, so the destructor does not disconnect it a second time.
    status_ = SCARD_E_INVALID_HANDLE;
    return rc;
  }

 private:
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
  LONG status_ = SCARD_E_INVALID_HANDLE;
};

Bytes data_ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

TEST(VirtualCardLogic, AnswersSelectAndEveryReadWithChaining) {
  CardScript script;
  CardLogic card{script};
  EXPECT_EQ(card.answer(thai_id_select_command()), hex_bytes("610A"));
  EXPECT_EQ(card.answer(get_response_command(0x00, 0x0A)), hex_bytes("9000"));
  for (const auto& field : thai_id_field_names()) {
    const Bytes command = thai_id_read_command(field);
    const Bytes expected = field_bytes(script.identity, field);
    // Byte 6 of a read command is the low byte of the length it asks for. For 80B01579020064 that
    // is 0x64, so the card answers 6164 and the next command fetches 100 bytes.
    EXPECT_EQ(card.answer(command), (Bytes{0x61, command[6]})) << field;
    EXPECT_EQ(card.answer(get_response_command(0x00, command[6])), data_ok(expected)) << field;
  }
  // The last field was fetched in the loop, so this request has no read before it to answer.
  EXPECT_EQ(card.answer(get_response_command(0x00, 0x0D)), hex_bytes("6985")) << "nothing pending";
}

TEST(VirtualCardLogic, StoresDefaultIdentityAsAValidCard) {
  const CardIdentity id;
  int sum = 0;
  // Weights run from 13 for the first digit down to 2 for the twelfth. The outer modulo 10 folds
  // the two-digit results: a remainder of 0 gives 11 and so digit 1, a remainder of 1 gives 10 and
  // so digit 0.
  for (int i = 0; i < 12; ++i) sum += (13 - i) * (id.citizen_id[static_cast<std::size_t>(i)] - '0');
  EXPECT_EQ(id.citizen_id[12] - '0', (11 - sum % 11) % 10);
  const Bytes name = field_bytes(id, "thai_name");
  ASSERT_EQ(name.size(), 100u);
  EXPECT_EQ(name[0], 0xB9) << "windows-874 for U+0E19";
  EXPECT_EQ(name.back(), 0x20) << "padded with spaces";
  EXPECT_EQ(field_bytes(id, "gender"), bytes_of("1"));
  EXPECT_EQ(field_bytes(id, "date_of_birth"), bytes_of("25300615"));
}

TEST(VirtualCardLogic, FollowsTheScript) {
  CardScript script;
  // Three points of override: the reply to the read itself, the reply to the GET RESPONSE after
  // it, and the field's stored bytes.
  script.fields["gender"].answer = hex_bytes("6B00");
  script.fields["citizen_id"].get_response = hex_bytes("6105");
  script.fields["issuer"].data = hex_bytes("FF");
  CardLogic card{script};
  EXPECT_EQ(card.answer(thai_id_read_command("gender")), hex_bytes("6B00"));
  // The reply is not checked here, but the read must come first: it selects what the next GET
  // RESPONSE returns.
  card.answer(thai_id_read_command("citizen_id"));
  EXPECT_EQ(card.answer(get_response_command(0, 13)), hex_bytes("6105"));
  card.answer(thai_id_read_command("issuer"));
  // Scripted data is sent as given, without padding: 100 bytes are asked for and one comes back
  // before the status.
  EXPECT_EQ(card.answer(get_response_command(0, 100)), hex_bytes("FF9000"));
  EXPECT_EQ(card.answer(hex_bytes("00D6000001AA")), hex_bytes("6D00")) << "no writes";

  CardScript foreign;
  foreign.thai_application = false;
  EXPECT_EQ(CardLogic{foreign}.answer(thai_id_select_command()), hex_bytes("6A82"));
}

TEST(Privacy, FindsIdentityValuesInEitherEncoding) {
  const CardIdentity id;
  EXPECT_TRUE(reveals_no_identity("scan: ok\nschema_version: 1\nreader: Bench Reader 00 00", id));
  EXPECT_FALSE(reveals_no_identity("x" + id.citizen_id, id));
  EXPECT_FALSE(reveals_no_identity("name " + id.thai_family, id));
  // The same name as the card stores it, one byte per Thai letter, which a search for the UTF-8
  // text alone would miss.
  const Bytes stored = windows_874(id.thai_given);
  EXPECT_FALSE(reveals_no_identity(std::string(stored.begin(), stored.end()), id));
}

TEST(Bench, VirtualCardAnswersThroughPcscd) {
  ZELO_REQUIRE_BENCH();
  Pcscd pcscd{"Bench Reader"};
  EXPECT_EQ(list_readers(), pcscd.reader_names());
  VirtualCard card{pcscd.port(1)};
  ASSERT_TRUE(pcscd.wait_for_card(1, true));
  EXPECT_FALSE(reader_has_card(pcscd.reader_name(0)));

  Connection connection{pcscd.reader_name(1)};
  ASSERT_EQ(connection.status(), SCARD_S_SUCCESS);
  EXPECT_EQ(connection.transmit(thai_id_select_command()), hex_bytes("610A"));
  EXPECT_EQ(connection.transmit(get_response_command(0, 0x0A)), hex_bytes("9000"));
  EXPECT_EQ(connection.transmit(thai_id_read_command("citizen_id")), hex_bytes("610D"));
  EXPECT_EQ(connection.transmit(get_response_command(0, 0x0D)), data_ok(bytes_of(card.identity().citizen_id)));
  // Exactly the four commands sent above; pcscd and the reader driver add none of their own.
  EXPECT_EQ(card.apdus().size(), 4u);

  // Drops earlier events, so a reset found below can only come from the disconnect.
  card.clear_log();
  EXPECT_EQ(connection.disconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
  const auto log = card.log();
  EXPECT_NE(std::find(log.begin(), log.end(), CardEvent{CardEvent::Kind::Control, {vpcd_reset}}), log.end())
      << "a reset disposition reaches the card";
}

TEST(Bench, RemovedCardLeavesTheReaderEmptyAndPcscdRestarts) {
  ZELO_REQUIRE_BENCH();
  Pcscd pcscd{"Bench Reader"};
  VirtualCard card{pcscd.port(0)};
  ASSERT_TRUE(pcscd.wait_for_card(0, true));
  card.remove();
  EXPECT_TRUE(pcscd.wait_for_card(0, false));

  pcscd.stop();
  EXPECT_TRUE(list_readers().empty());
  pcscd.start();
  // A fresh card has to attach to the restarted service, as the first one was removed.
  VirtualCard again{pcscd.port(0)};
  EXPECT_TRUE(pcscd.wait_for_card(0, true));
}

TEST(Bench, ExclusiveHolderBlocksSharedConnections) {
  ZELO_REQUIRE_BENCH();
  Pcscd pcscd{"Bench Reader"};
  VirtualCard card{pcscd.port(0)};
  ASSERT_TRUE(pcscd.wait_for_card(0, true));
  // The exclusive connection must be opened first and stay in scope while the second one is tried.
  Connection holder{pcscd.reader_name(0), SCARD_SHARE_EXCLUSIVE};
  ASSERT_EQ(holder.status(), SCARD_S_SUCCESS);
  Connection other{pcscd.reader_name(0)};
  EXPECT_EQ(other.status(), SCARD_E_SHARING_VIOLATION);
}

TEST(Bench, PcscdWithoutReadersListsNone) {
  ZELO_REQUIRE_BENCH();
  Pcscd pcscd{std::nullopt};
  EXPECT_TRUE(list_readers().empty());
}

}  // namespace
}  // namespace zelo::bench
