/* A fast test hub on its own thread: it listens on one socket path and serves one connection
 * per arming, in the mode it was armed with. It uses big reads and writes, so that what the
 * benchmark measures is the relay and not the hub; it reports its own CPU time so that this
 * can be checked. */
#ifndef HALVORA_BENCH_HUB_H
#define HALVORA_BENCH_HUB_H

enum hub_mode {
  HUB_IDLE,   /* accept, then read and drop until the peer closes */
  HUB_ECHO,   /* answer every line with one "offer" line */
  HUB_SINK,   /* count lines; note the time the armed count is reached */
  HUB_SOURCE, /* send the armed count of "offer" lines as fast as the socket takes them */
};

struct hub_result {
  int accepted;
  int finished;
  double t_accept;
  double t_start; /* SINK: first byte received; SOURCE: first send */
  double t_done;  /* SINK: armed count of lines received; SOURCE: last send returned */
  double cpu;     /* hub thread CPU seconds from t_start to t_done */
  long lines;     /* lines received (IDLE, ECHO, SINK) or sent (SOURCE) */
};

double bench_now(void); /* CLOCK_MONOTONIC seconds */

int hub_start(const char *socket_path); /* 0 on success */
void hub_arm(enum hub_mode mode, long count);
/* Wait until a connection was accepted, at most until `deadline` (bench_now seconds). */
int hub_wait_accepted(double deadline);
/* Wait until the connection of the current arming is over; stops listening on timeout. */
int hub_wait_finished(double deadline, struct hub_result *result);
void hub_snapshot(struct hub_result *result);
/* Stops waiting for a connection in the current arming (its relay was given up on). */
void hub_cancel(void);

#endif
