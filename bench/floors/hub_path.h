/* Locating and connecting the hub socket the way the relay does for the long form:
 * "$HOME/Library/Application Support/Halvora/channel/hub.sock", the channel directory a
 * directory of the user with no group or other bits, the socket a socket of the user.
 * Shared by the floor programs so that their start-up does the same system calls. */
#ifndef HALVORA_BENCH_HUB_PATH_H
#define HALVORA_BENCH_HUB_PATH_H

/* Returns a connected, non-blocking, close-on-exec stream socket, or -1. */
int floor_connect_hub(void);

/* After connect on the non-blocking socket fd returned -1: waits for a connection still being
 * made (errno EINPROGRESS or EAGAIN) and reads its outcome. 0 when connected, else -1. */
int floor_finish_connect(int fd);

/* Ignores SIGPIPE so that a vanished peer shows as EPIPE, as in the relay. */
void floor_ignore_sigpipe(void);

#endif
