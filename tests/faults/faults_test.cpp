// The service against failures around it: pcscd dying and coming back, a card
// pulled out mid-read, another program holding the card, and running out of
// file descriptors. Each time the service answers what it can, prints
// nothing, and serves the next request normally.
#include <PCSC/winscard.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <boost/json.hpp>

#include "serve_fixture.hpp"

namespace zelo::serve_test {
namespace {

// The "code" of an error envelope, or "" when the body is something else.
std::string error_code_of(const HttpResponse& response) {
  boost::system::error_code error;
  const auto parsed = boost::json::parse(response.body, error);
  if (error || !parsed.is_object()) return {};
  const auto* envelope = parsed.as_object().if_contains("error");
  if (!envelope || !envelope->is_object()) return {};
  const auto* code = envelope->as_object().if_contains("code");
  return code && code->is_string() ? std::string(code->as_string()) : std::string{};
}

void expect_silent(bench::Process& service) {
  EXPECT_EQ(service.out_so_far(), "");
  EXPECT_EQ(service.err_so_far(), "");
}

// Another program's exclusive connection to the card in `reader`.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& reader) {
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) return;
    DWORD protocol = 0;
    status_ = SCardConnect(context_, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card_, &protocol);
  }
  ~ExclusiveHolder() {
    if (status_ == SCARD_S_SUCCESS) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (context_) SCardReleaseContext(context_);
  }
  bool holds() const noexcept { return status_ == SCARD_S_SUCCESS; }

 private:
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  LONG status_ = SCARD_F_INTERNAL_ERROR;
};

using Faults = ServeTest;

TEST_F(Faults, PcscdDyingDuringAScanIsUnavailableAndARestartedPcscdServesAgain) {
  auto& pcscd = start_pcscd();
  bench::CardScript slow;
  slow.delay_per_command = 150ms;
  std::atomic<std::size_t> answered{0};
  slow.on_command = [&](std::size_t number) { answered = number; };
  auto& card = insert_card(0, slow);
  start_service();

  const auto token = authorized_token();
  auto scanned = std::async(std::launch::async, [&] {
    auto client = patient_client();
    return scan(*client, token);
  });
  ASSERT_TRUE(eventually([&] { return answered >= 3; }));
  pcscd.stop();
  const auto during = scanned.get();
  EXPECT_EQ(during.status, 503) << during.raw;
  EXPECT_TRUE(service().running());
  EXPECT_EQ(call("GET", "/v1/readers").status, 503) << "no pcscd: no readers";

  card.remove();
  pcscd.start();
  insert_card(0);
  auto client = patient_client();
  const auto after = scan(*client, authorized_token());
  EXPECT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(after.body, scan_body(reader(0)));
  expect_silent(service());
}

TEST_F(Faults, ACardPulledOutMidReadFailsTheScanAndUsesUpTheChallenge) {
  auto& pcscd = start_pcscd();
  // The card answers SELECT, its GET RESPONSE and the citizen ID, and is gone;
  // the service is held until pcscd has seen the empty reader, so its next
  // read meets a removed card rather than a broken link.
  std::atomic<pid_t> held{0};
  bench::CardScript pulled;
  pulled.remove_after = 4;
  pulled.on_command = [&](std::size_t number) {
    if (number != 4) return;
    const pid_t pid = service().pid();
    ::kill(pid, SIGSTOP);
    held = pid;
  };
  insert_card(0, pulled);
  start_service();

  const auto token = authorized_token();
  auto scanned = std::async(std::launch::async, [&] {
    auto client = patient_client();
    return scan(*client, token);
  });
  ASSERT_TRUE(eventually([&] { return held != 0; }));
  EXPECT_TRUE(pcscd.wait_for_card(0, false, 10s));
  ::kill(held, SIGCONT);
  // pcscd answers the next transmit with SCARD_W_REMOVED_CARD, but in about
  // one run in eight with SCARD_E_NOT_TRANSACTED although it already reports
  // the reader empty; the bridge passes the latter on as a PC/SC failure.
  const auto removed = scanned.get();
  const auto code = error_code_of(removed);
  EXPECT_TRUE((removed.status == 409 && code == "card_removed") || (removed.status == 503 && code == "pcsc_failure"))
      << removed.raw;
  HttpClient client;
  const auto again = scan(client, token);
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(error_code_of(again), "capability_replayed");

  insert_card(0);
  EXPECT_EQ(scan(client, authorized_token()).status, 200);
  expect_silent(service());
}

TEST_F(Faults, ACardHeldExclusivelyByAnotherProgramIsUnavailable) {
  start_pcscd();
  insert_card(0);
  start_service();
  {
    const ExclusiveHolder holder(reader(0));
    ASSERT_TRUE(holder.holds());
    const auto probed = call("POST", "/v1/probe", {{"Content-Type", "application/json"}}, probe_body(reader(0)));
    EXPECT_EQ(probed.status, 503) << probed.raw;
    HttpClient client;
    const auto scanned = scan(client, authorized_token());
    EXPECT_EQ(scanned.status, 503) << scanned.raw;
  }
  HttpClient client;
  EXPECT_EQ(scan(client, authorized_token()).status, 200) << "the card is free again";
  expect_silent(service());
}

TEST_F(Faults, RunningOutOfDescriptorsPausesAcceptingAndRecoversWhenConnectionsClose) {
  start_pcscd();
  start_service();
  const rlimit few{48, 48};
  ASSERT_EQ(::prlimit(service().pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  // More idle connections than the service has descriptors for; the kernel
  // queues the ones it cannot accept.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 120; ++i) {
    idle.push_back(std::make_unique<HttpClient>());
    ASSERT_TRUE(idle.back()->connect());
  }
  HttpClient starved{service_port, "127.0.0.1", 1500ms};
  EXPECT_FALSE(starved.request("GET", "/v1/health", web_app_headers())) << "no descriptor left to accept it";
  std::this_thread::sleep_for(2s);  // the accept loop meets EMFILE again and again
  EXPECT_TRUE(service().running());
  expect_silent(service());

  idle.clear();
  starved.close();
  HttpClient client{service_port, "127.0.0.1", 10s};
  const auto health = call(client, "GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(call(client, "GET", "/v1/readers").status, 200) << "card work gets descriptors again";
  expect_silent(service());
}

}  // namespace
}  // namespace zelo::serve_test
