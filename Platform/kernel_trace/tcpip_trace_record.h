#pragma once

// The record the kernel program writes into the ring buffer; shared by the
// program (C, BPF) and the session that reads it.

#define BRENMOOR_TRACE_SEND 0
#define BRENMOOR_TRACE_RECEIVE 1
#define BRENMOOR_TRACE_CONNECT 2 /* not written by the socket-layer program */

struct brenmoor_trace_record {
  unsigned int pid;
  unsigned int size;
  unsigned short family;           /* AF_INET or AF_INET6 */
  unsigned char kind;              /* BRENMOOR_TRACE_* */
  unsigned char udp;               /* 0 TCP, 1 UDP */
  unsigned short source_port;      /* host order */
  unsigned short destination_port; /* host order */
  unsigned char source[16];        /* network order; IPv4 in the first 4 bytes */
  unsigned char destination[16];
};
