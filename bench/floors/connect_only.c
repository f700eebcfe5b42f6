/* Floor (a): the least a relay must do to start and stop. Locates and connects the hub like
 * the relay, then reads standard input to its end and exits 0. Nothing is relayed. */
#include <unistd.h>

#include "hub_path.h"

int main(void) {
  floor_ignore_sigpipe();
  int hub = floor_connect_hub();
  if (hub < 0) return 1;
  char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
  }
}
