/* The least a program can do to read a Thai ID card the way `scan --masked`
 * does: the same PC/SC calls and the same 20 commands, no decoding, no output
 * beyond "ok". It is the reference the bridge's scan time is compared with.
 *
 *   minimal_scan            exit 0 and "ok" when all 20 commands answered 90 00
 *   minimal_scan --time     also prints the card exchange in microseconds,
 *                           timed inside the process (context to release)
 */
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { max_readers = 8, receive_size = 264 };

static const BYTE select_command[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x54, 0x48, 0x00, 0x01};

/* P1, P2 and Le of the nine field reads, in the bridge's order. */
static const BYTE field_reads[9][3] = {
    {0x00, 0x04, 13}, {0x00, 0x11, 100}, {0x00, 0x75, 100}, {0x00, 0xD9, 8},  {0x00, 0xE1, 1},
    {0x00, 0xF6, 100}, {0x01, 0x67, 8},  {0x01, 0x6F, 8},   {0x15, 0x79, 100},
};

static double now_microseconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int fail(const char* step, LONG status) {
  fprintf(stderr, "minimal_scan: %s failed: 0x%08lX\n", step, (unsigned long)status);
  return 1;
}

/* One command; a 61 xx answer is followed by its GET RESPONSE. Returns 0 when
 * the exchange ends in 90 00. */
static int exchange(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, BYTE get_response_p2, const BYTE* command,
                    DWORD length) {
  BYTE received[receive_size];
  DWORD size = sizeof received;
  LONG status = SCardTransmit(card, pci, command, length, NULL, received, &size);
  if (status != SCARD_S_SUCCESS) return fail("SCardTransmit", status);
  if (size == 2 && received[0] == 0x61) {
    const BYTE get_response[5] = {0x00, 0xC0, 0x00, get_response_p2, received[1]};
    size = sizeof received;
    status = SCardTransmit(card, pci, get_response, sizeof get_response, NULL, received, &size);
    if (status != SCARD_S_SUCCESS) return fail("SCardTransmit", status);
  }
  if (size < 2 || received[size - 2] != 0x90 || received[size - 1] != 0x00) return fail("status word", 0);
  return 0;
}

static int read_card(SCARDHANDLE card, DWORD protocol) {
  BYTE atr[MAX_ATR_SIZE];
  DWORD atr_size = sizeof atr, state = 0, active = 0, name_size = 0;
  LONG status = SCardStatus(card, NULL, &name_size, &state, &active, atr, &atr_size);
  if (status != SCARD_S_SUCCESS) return fail("SCardStatus", status);
  status = SCardBeginTransaction(card);
  if (status != SCARD_S_SUCCESS) return fail("SCardBeginTransaction", status);

  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  const BYTE p2 = atr_size >= 2 && atr[0] == 0x3B && atr[1] == 0x67 ? 0x01 : 0x00;
  int failed = exchange(card, pci, p2, select_command, sizeof select_command);
  for (int i = 0; i < 9 && !failed; ++i) {
    const BYTE read[7] = {0x80, 0xB0, field_reads[i][0], field_reads[i][1], 0x02, 0x00, field_reads[i][2]};
    failed = exchange(card, pci, p2, read, sizeof read);
  }
  SCardEndTransaction(card, SCARD_LEAVE_CARD);
  return failed;
}

/* Connects to every reader, as the bridge does, and reads the one card. */
static int scan(void) {
  SCARDCONTEXT context;
  LONG status = SCardEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &context);
  if (status != SCARD_S_SUCCESS) return fail("SCardEstablishContext", status);

  char names[4096];
  DWORD names_size = sizeof names;
  status = SCardListReaders(context, NULL, names, &names_size);
  if (status != SCARD_S_SUCCESS) {
    SCardReleaseContext(context);
    return fail("SCardListReaders", status);
  }
  SCARDHANDLE cards[max_readers];
  DWORD protocols[max_readers];
  int connected[max_readers] = {0};
  int count = 0, chosen = -1, present = 0;
  for (const char* name = names; *name != '\0' && count < max_readers; name += strlen(name) + 1, ++count) {
    status = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &cards[count],
                          &protocols[count]);
    connected[count] = status == SCARD_S_SUCCESS;
    if (connected[count]) {
      ++present;
      if (chosen < 0) chosen = count;
    }
  }
  int failed = present != 1;
  if (failed) fprintf(stderr, "minimal_scan: %d cards present, expected one\n", present);
  if (!failed) failed = read_card(cards[chosen], protocols[chosen]);
  for (int i = 0; i < count; ++i) {
    if (connected[i]) SCardDisconnect(cards[i], SCARD_LEAVE_CARD);
  }
  SCardReleaseContext(context);
  return failed;
}

int main(int argc, char** argv) {
  const int timed = argc > 1 && strcmp(argv[1], "--time") == 0;
  const double start = now_microseconds();
  const int failed = scan();
  const double elapsed = now_microseconds() - start;
  if (failed) return 1;
  if (timed) {
    printf("ok %.0f\n", elapsed);
  } else {
    puts("ok");
  }
  return 0;
}
