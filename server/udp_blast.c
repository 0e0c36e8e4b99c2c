/* Sends 1200-byte UDP datagrams to 127.0.0.1:PORT at RATE per second for
 * SECONDS, in batches (sendmmsg), and prints how many it sent. Used by
 * bench.sh: iperf3 cannot send 100,000 datagrams/s on a small machine. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) return fprintf(stderr, "usage: udp_blast PORT RATE SECONDS\n"), 2;
  int port = atoi(argv[1]);
  double rate = atof(argv[2]), seconds = atof(argv[3]);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return perror("connect"), 1;
  enum { BATCH = 32 };
  static char buf[1200];
  memset(buf, 'q', sizeof buf);
  struct iovec iov[BATCH];
  struct mmsghdr msgs[BATCH];
  memset(msgs, 0, sizeof msgs);
  for (int i = 0; i < BATCH; ++i) {
    iov[i].iov_base = buf;
    iov[i].iov_len = sizeof buf;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  double start = now();
  long sent = 0;
  for (;;) {
    double t = now() - start;
    if (t >= seconds) break;
    long due = (long)(t * rate);
    if (sent + BATCH > due) {
      struct timespec pause = {0, 100000};
      nanosleep(&pause, NULL);
      continue;
    }
    int n = sendmmsg(fd, msgs, BATCH, 0);
    if (n > 0) sent += n;
  }
  printf("%ld\n", sent);
  return 0;
}
